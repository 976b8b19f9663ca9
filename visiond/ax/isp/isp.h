// Package isp: the image signal processor of a capture pipe and its 3A algorithm hooks.
// Stateless; pipe numbers go to the SDK as single bytes; SDK failures give "ISP 0x%X".
#pragma once

#include <string>

#include "ax_isp_api.h"
#include "visiond/ax/ax/error.h"

namespace isp {

ax::Error Open(int pipe);
ax::Error Close(int pipe);
// Tuning files: ISP parameters (before the pipe starts) and 3A parameters (after).
ax::Error LoadBinParams(int pipe, const std::string& path);
ax::Error LoadBinParams3A(int pipe, const std::string& path);
// One step of the 3A loop: waits for the pipe's next picture (about a frame period, or until
// the ISP closes) and runs the algorithms on it.
ax::Error Run(int pipe);
// The SDK's AE algorithm on the sensor's driver table, then its callbacks; stops at the first
// failure.
ax::Error RegisterAeAlgLib(int pipe, void* snsFuncs);
ax::Error UnRegisterAeAlgLib(int pipe);
ax::Error RegisterAwbAlgLib(int pipe);
ax::Error UnRegisterAwbAlgLib(int pipe);

}  // namespace isp
