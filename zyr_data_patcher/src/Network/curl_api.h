// libcurl's header for the core. On some systems it brings in the system's socket headers, whose
// macros rename words the core uses (the error type ERROR_DISK_FULL, the entry's
// GetCompressedFileSize); they are undone here, once, for every unit that includes it.
#pragma once

#include <curl/curl.h>

#undef ERROR_DISK_FULL
#undef GetCompressedFileSize
