#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/reply.h"
#include "core/requestport.h"
#include "host/modulelink.h"

namespace host {

// The request core's port over any ModuleLink (ModuleLink::runCommand's
// default, for a link that does not carry whole commands): each request
// waited for with the link's own read, write, describe or ping, so every
// completion comes before submit() returns; the hold is the link's batch,
// nested in one the link holds already. Refers to the link, which must
// outlive it.
class LinkPort : public zu::core::RequestPort
{
public:
    explicit LinkPort(ModuleLink &link) : m_link(link) {}

    bool isModuleConnected() const override { return m_link.isModuleConnected(); }
    const zu::ModuleDescription &description() const override { return m_link.description(); }
    QString moduleName() const override { return m_link.moduleName(); }
    void hold() override { m_link.holdBatch(); }
    void release() override { m_link.releaseBatch(); }
    void submit(const zu::core::ModuleRequest &request, Completion done) override;

private:
    ModuleLink &m_link;
};

// Runs `command` over the link and waits for its reply: what a front-end
// with a link of its own (zuhost standalone) answers.
zu::core::Reply runOnLink(ModuleLink &link, const zu::core::Command &command,
                          const zu::core::RunOptions &options);

} // namespace host
