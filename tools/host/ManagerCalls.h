// ManagerCalls: the host's four calls of ILXCommunicationManager, made either through the interface table
// or by name through IDispatch. Each failure is thrown as a HostFailure naming the call.
#pragma once

#include <memory>
#include <string>

#include "CommunicationManager/LXCommunicationManager.h"

class ManagerCalls {
public:
    virtual ~ManagerCalls() = default;
    virtual void ProcessIncomingMessages() = 0;
    virtual void WriteMessage(LONG type, const std::string& text1, const std::string& text2) = 0;
    virtual LONG Advise(ILXCommunicationEvents* sink) = 0;
    virtual void Unadvise(LONG cookie) = 0;
};

// Calls through the interface table; `manager` must outlive the result.
std::unique_ptr<ManagerCalls> MakeDirectCalls(ILXCommunicationManager* manager);
// Calls by name: looks the four names up once with GetIDsOfNames, then calls Invoke with VARIANT arguments.
// `dispatch` must outlive the result.
std::unique_ptr<ManagerCalls> MakeDispatchCalls(IDispatch* dispatch);
