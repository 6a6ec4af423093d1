#pragma once

#include <QString>
#include <QStringList>

namespace zuhost {

// The programs the zuhost front door hands a mode to, so that a one-shot
// command loads none of their libraries: serve (the daemon), dashboard (the
// fleet's web dashboard) and every --mqtt mode. They are installed beside
// no other program, in LIBEXECDIR/gorvy/; in the build tree they are beside
// zuhost.
namespace helperprogram {

// The folders a helper program is looked for in, in order: the installed
// one as seen from the front door's folder `programFolder`, then that folder.
QStringList candidates(const QString &programFolder, const QString &name);

// Runs the helper `name` in this process (execv: the same PID, so that its
// signals and exit status are the helper's) with `argv` as it is. Returns
// only if it could not, after saying why on standard error (or, with
// `json`, as a JSON error on standard output); the exit code.
int exec(const QString &name, char **argv, bool json);

} // namespace helperprogram

} // namespace zuhost
