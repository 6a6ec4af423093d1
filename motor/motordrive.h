#pragma once

#include "core/drive.h"

// What a host program knows of the motor component: how its frames read
// (beside their bytes in text, as their two values in JSON) and how a drive
// writes and checks them.
namespace motor {

// The drive of the motor component: its two inputs and the frame they make.
zu::core::DriveProfile driveProfile();
// Installs the frame annotators and the drive profile, once at a program's
// start, before any value is shown or command resolved.
void installHostFormats();

} // namespace motor
