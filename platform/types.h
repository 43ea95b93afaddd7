// Basic handle and value types of the platform layer, and the constants that
// the server's logic passes through it.
//
// The server's logic is written against the operations of a desktop window
// system and its socket library; this layer offers those operations under the
// names the logic uses, inside namespace `platform`, with values of our own.
// Nothing here is copied from another platform's headers: every value below is
// ours, chosen so that it fits the contract the callers rely on.
//
// Handles are small opaque values:
//  - SOCKET: an id of ours, never 0 and never reused during a run, mapped to a
//    descriptor inside the layer (see sockets.h).
//  - HFILE: a file handle, -1 (HFILE_ERROR) for failure.
//  - HWND: a window; 0 is "no window".
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

using SOCKET = std::uint32_t;
constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;

using HFILE = std::int32_t;
constexpr HFILE HFILE_ERROR = -1;

// Opaque handles: each is an index or id into a table of the layer; 0 is none.
using HWND = std::uintptr_t;
using HINSTANCE = std::uintptr_t;
using HICON = std::uintptr_t;
using HMENU = std::uintptr_t;
using HGLOBAL = std::uintptr_t;
using HANDLE = std::uintptr_t;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// A window procedure: (window, message, wParam, lParam) -> result.
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// Convenience accessors for packed message parameters.
constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFFu); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFFu); }
constexpr LPARAM MAKELONG(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// Window messages. Values are ours except where a caller compares a number
// the logic itself names (WM_CLOSE is 16, WM_USER + 1 is 1025).
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT WM_USER = 0x0400;

}  // namespace platform
