#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/reply.h"
#include "core/requestport.h"
#include "session/modulelink.h"

namespace session {

// The request core's port over any ModuleLink (ModuleLink::submitCommand's
// default, for a link that does not carry whole commands): each request is
// submitted to the link and completes through it; the hold is the link's
// batch, nested in one the link holds already. Refers to the link, which
// must outlive it.
class LinkPort : public core::RequestPort
{
public:
    explicit LinkPort(ModuleLink &link) : m_link(link) {}

    bool isModuleConnected() const override { return m_link.isModuleConnected(); }
    const zu::ModuleDescription &description() const override { return m_link.description(); }
    QString moduleName() const override { return m_link.moduleName(); }
    void hold() override { m_link.holdBatch(); }
    void release() override { m_link.releaseBatch(); }
    void submit(const core::ModuleRequest &request, Completion done) override
    {
        m_link.submit(request, std::move(done));
    }

private:
    ModuleLink &m_link;
};

} // namespace session
