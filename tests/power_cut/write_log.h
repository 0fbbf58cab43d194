// What guest_tool.cpp and write_log.cpp share.
#pragma once

#include <string>

// Says what failed and why (errno), and ends the tool with status 2.
[[noreturn]] void fail(const std::string& what);

// guest_tool marks LOG: lists the marks of a dm-log-writes LOG, each with
// its entry's number.
int list_marks(const char* log_path);

// guest_tool replay LOG DEV FIRST LAST CHECK (see guest_tool.cpp).
int replay(const char* log_path, const char* device_path, const char* first_mark,
           const char* last_mark, const char* check_script);
