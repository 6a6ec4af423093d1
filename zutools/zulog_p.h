#pragma once

#include <QLoggingCategory>

// The framework's own log lines (link state, refused messages). The system's
// messages stay in the category "default".
Q_DECLARE_LOGGING_CATEGORY(zuFramework)
Q_DECLARE_LOGGING_CATEGORY(zuHost)
