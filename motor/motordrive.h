#pragma once

#include "core/drive.h"

// What a host program knows of the motor component: the drive's profile
// (which component and objects a drive writes and reads, how its frame is
// read) and the formats that show its frames decoded.
namespace motor {

// gorvyMotorControl: inputs inControlA and inControlB, output outControl,
// frames read by motor::decodeFrame.
core::DriveProfile driveProfile();

// Installs, once at a program's start, the process-wide formats: the text
// annotation of a frame (zu::valueformat), its JSON members (the request
// core's "frame") and the drive profile.
void installHostFormats();

} // namespace motor
