#pragma once

// FENWARI_API marks the library's public API; everything else stays inside the library.
#if defined(_WIN32)
#if defined(FENWARI_BUILDING_LIBRARY)
#define FENWARI_API __declspec(dllexport)
#else
#define FENWARI_API __declspec(dllimport)
#endif
#else
#define FENWARI_API __attribute__((visibility("default")))
#endif
