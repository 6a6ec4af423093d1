#pragma once

#include "core/command.h"
#include "core/drive.h"
#include "core/modulerequest.h"
#include "core/valuecodec.h"

#include "zutools/moduledescription.h"

#include <QString>
#include <QVector>

namespace core {

// One operation made ready to run: copies, no pointers.
struct Step
{
    Op op = Op::Ping;
    quint32 componentId = 0;
    QString componentName;
    zu::ModuleDescription::Object object; // read, write; drive: the output object
    qint32 meta = 0;
    ValueType type;                  // of what is read or written; drive: the output's
    QVector<ModuleRequest> requests; // in order; the runner sets each one's timeout
    DriveTarget drive;
};

// Turns the operations of a command into module requests by the module's
// description: names or ids to the component and object, values to bytes
// (with the policy given), a drive to its sequence; or the refusal of the
// first operation that cannot be run. Access is not checked here: not-readable
// and not-writable are the module's answer. Holds a copy of the description.
class Resolver
{
public:
    Resolver(const zu::ModuleDescription &description, const QString &moduleName,
             EncodePolicy policy = {});

    // Every operation, or the first refusal ("ops[i]: " in a batch).
    bool resolve(const Command &command, QVector<Step> *steps, Refusal *refusal) const;
    bool resolve(const Operation &op, Step *step, Refusal *refusal) const;

    // "no component 'x' in module Gorvy (components: gorvyMotorControl, ..)"
    static QString noComponentText(const QString &word, const zu::ModuleDescription &d,
                                   const QString &module);
    // "no object 'x' in component gorvyMotorControl (objects: inControlA, ..)"
    static QString noObjectText(const QString &word, const zu::ModuleDescription::Component &c);

private:
    bool resolveDrive(const Operation &op, Step *step, Refusal *refusal) const;
    const zu::ModuleDescription::Component *component(const Operation &op, QString *word) const;

    zu::ModuleDescription m_description;
    QString m_moduleName;
    EncodePolicy m_policy;
};

} // namespace core
