// ManagerCalls: the host's calls of ILXCommunicationManager, and of ILXCommunicationManager2 and 3 where the
// component has them, made either through the interface table or by name through IDispatch. Each failure is
// thrown as a HostFailure naming the call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CommunicationManager/LXCommunicationManager.h"

class ManagerCalls {
public:
    virtual ~ManagerCalls() = default;
    virtual void ProcessIncomingMessages() = 0;
    virtual void WriteMessage(LONG type, const std::string& text1, const std::string& text2) = 0;
    virtual LONG Advise(ILXCommunicationEvents* sink) = 0;
    // Advise, the sink's history starting after `afterId` (ILXCommunicationManager3, or by name).
    virtual LONG AdviseAfter(ILXCommunicationEvents* sink, LONG afterId) = 0;
    virtual void Unadvise(LONG cookie) = 0;
    // The descriptor to wait on, or nullopt when the component lacks ILXCommunicationManager2 (or, by name,
    // the WaitHandle property).
    virtual std::optional<int> WaitHandle() = 0;
    // Only where WaitHandle gave a descriptor.
    virtual void ProcessIncomingMessagesNow() = 0;
};

// Calls through the interface table; `manager` must outlive the result.
std::unique_ptr<ManagerCalls> MakeDirectCalls(ILXCommunicationManager* manager);
// Calls by name: looks the names up once with GetIDsOfNames, then calls Invoke with VARIANT arguments.
// `dispatch` must outlive the result.
std::unique_ptr<ManagerCalls> MakeDispatchCalls(IDispatch* dispatch);
