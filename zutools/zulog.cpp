/*
 * Defines the two logging categories that the framework's code logs to.
 */
#include "zulog_p.h"

Q_LOGGING_CATEGORY(zuFramework, "zu.framework")
Q_LOGGING_CATEGORY(zuHost, "zu.host")
