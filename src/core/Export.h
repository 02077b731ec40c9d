// How the library marks the one symbol it exports.
#pragma once

#if defined(_WIN32)
#define TAVREL_EXPORT __declspec(dllexport)
#else
#define TAVREL_EXPORT __attribute__((visibility("default")))
#endif
