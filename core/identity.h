// Reading who the supervisor runs as.
#pragma once

#include <sys/types.h>

#include <string>

// The real user ID from the first "Uid:" line of a /proc/<pid>/status file; 0 when the file
// cannot be read or has no such line.
uid_t RealUidFromStatusFile(const std::string& path);
