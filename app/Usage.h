#pragma once
// Version, copyright and usage texts.
#include "UpdaterDisplayInterface.h"

#define UPDATER_APP_NAME "Updater"
#ifndef UPDATER_VERSION_TEXT
#define UPDATER_VERSION_TEXT "2.12.3"
#endif
#define UPDATER_BUILD_DATE "May 19 2026"

void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
// Writes to standard error: always the short usage; with `full` the commands
// and samples, and with `full` and `extended` also the extended block.
void _display_usage(bool extended, bool full);
