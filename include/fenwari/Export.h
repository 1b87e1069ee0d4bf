#pragma once

/// @file
/// FENWARI_API, the mark of the library's exported classes and functions.

/// @def FENWARI_API
/// Marks the library's public API, the classes and functions exported from the shared library;
/// everything else stays inside it. On Windows it is __declspec(dllexport) while the library
/// itself is built (FENWARI_BUILDING_LIBRARY) and __declspec(dllimport) in a program; elsewhere
/// it gives the symbols default visibility.
#if defined(_WIN32)
#if defined(FENWARI_BUILDING_LIBRARY)
#define FENWARI_API __declspec(dllexport)
#else
#define FENWARI_API __declspec(dllimport)
#endif
#else
#define FENWARI_API __attribute__((visibility("default")))
#endif
