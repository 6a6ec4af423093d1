#pragma once

#include "interpreter/resultoutput.h"

#include <QTextStream>

namespace zuhost {

// A zuhost mode's standard output and error (UTF-8) and the printer of its
// results, text or JSON, on them. Owns the streams and the printer.
struct Console
{
    Console(bool json, bool quiet);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    QTextStream out;
    QTextStream err;
    interpreter::ResultOutput printer;
};

} // namespace zuhost
