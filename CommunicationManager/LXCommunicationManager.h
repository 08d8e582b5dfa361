/// \file
/// The component's public face: its identifiers, the automation interfaces ILXCommunicationManager,
/// ILXCommunicationManager2 and ILXCommunicationManager3 and the events interfaces its clients implement.
/// Identifiers are fixed and never reused.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "com/Com.h"

/// The component's class identifier.
inline constexpr CLSID CLSID_LXCommunicationManager{
    0x62E407D1, 0x8A50, 0x49E3, {0xB2, 0x4D, 0x65, 0x74, 0xEF, 0xB9, 0xFC, 0x8A}};
/// The identifiers of the component's automation interfaces ILXCommunicationManager and ILXCommunicationManager2.
///@{
inline constexpr IID IID_ILXCommunicationManager{
    0x11653A33, 0x2298, 0x45FC, {0xB3, 0x0A, 0x63, 0xBF, 0xF5, 0x0D, 0xDE, 0x23}};
inline constexpr IID IID_ILXCommunicationManager2{
    0xDE6BCD26, 0x21F0, 0x43FB, {0xBB, 0xF9, 0x88, 0x9B, 0x05, 0x68, 0x06, 0x1B}};
///@}
/// Type library "LXCommunicationManager", version 1.0.
inline constexpr GUID LIBID_LXCommunicationManager{
    0x60705FA4, 0x34A7, 0x4CCC, {0x86, 0x10, 0xEE, 0xB9, 0xB2, 0x10, 0x0C, 0x13}};
/// The identifiers of the events interfaces ILXCommunicationEvents and ILXCommunicationEvents2.
///@{
inline constexpr IID IID_ILXCommunicationEvents{
    0xCFA30B1F, 0xB0B7, 0x4FC5, {0x84, 0xD5, 0x0D, 0x0F, 0x51, 0x1F, 0xAD, 0x27}};
inline constexpr IID IID_ILXCommunicationEvents2{
    0xB719D55E, 0xD884, 0x4E67, {0x95, 0x71, 0xFB, 0xB6, 0xB7, 0x80, 0x58, 0x6F}};
///@}
/// The identifier of ILXCommunicationManager3.
inline constexpr IID IID_ILXCommunicationManager3{
    0x77F2A143, 0x81EA, 0x4FCD, {0xA8, 0xC9, 0x66, 0xC1, 0x8D, 0xD4, 0x18, 0x71}};

/// Message kinds; only these five values have a keyword on a message line.
enum class MessageType : LONG {
    Custom = 1,
    Intermediate = 2,
    Stop = 4,
    Progress = 8,
    Message = 16,
};

/// The keyword of each message kind on a message line, all lower case and compared exactly. The one table
/// that the component, the host and the peer read and write lines with.
struct MessageTypeKeywordEntry {
    /// The kind.
    MessageType type;
    /// Its keyword on a message line.
    std::string_view keyword;
};
/// The five kinds and their keywords.
inline constexpr std::array<MessageTypeKeywordEntry, 5> kMessageTypeKeywords{{
    {MessageType::Custom, "custom"},
    {MessageType::Intermediate, "intermediate"},
    {MessageType::Stop, "stop"},
    {MessageType::Progress, "progress"},
    {MessageType::Message, "message"},
}};

/// The keyword of a type value, or an empty view for any value but the five exact ones.
constexpr std::string_view MessageTypeKeyword(std::int32_t type) noexcept {
    for (const MessageTypeKeywordEntry& entry : kMessageTypeKeywords)
        if (static_cast<std::int32_t>(entry.type) == type) return entry.keyword;
    return {};
}

/// The type value of a keyword, compared exactly (case included), or 0.
constexpr std::int32_t MessageTypeFromKeyword(std::string_view keyword) noexcept {
    for (const MessageTypeKeywordEntry& entry : kMessageTypeKeywords)
        if (entry.keyword == keyword) return static_cast<std::int32_t>(entry.type);
    return 0;
}

/// Implemented by clients to hear about incoming messages. The texts belong to the caller and are valid for
/// the call only.
struct ILXCommunicationEvents : IUnknown {
    /// Called for each incoming message, in order: its kind (a MessageType value) and its two texts.
    virtual HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) = 0;

protected:
    ~ILXCommunicationEvents() = default;
};

/// What a sink implements to hear each message's Id as well. The component asks a sink for it when it is
/// registered (and lets it go at once: it keeps no reference on a sink), and then calls it instead of OnMessage.
/// A host that keeps the last Id it handled resumes after it with ILXCommunicationManager3::AdviseAfter.
struct ILXCommunicationEvents2 : IUnknown {
    /// Called once for each incoming message, in order, with the Id of its message line; otherwise as
    /// ILXCommunicationEvents::OnMessage.
    virtual HRESULT OnMessageWithId(LONG id, LONG type, BSTR text1, BSTR text2) = 0;

protected:
    ~ILXCommunicationEvents2() = default;
};

/// The component's automation interface: reads the messages the peer writes, hands them to the registered
/// sinks and writes messages for the peer. Also callable by name through IDispatch.
struct ILXCommunicationManager : IDispatch {
    /// Reads what the peer appended since the last read (at most once per second of the clock) and hands
    /// each new message to every sink.
    virtual HRESULT ProcessIncomingMessages() = 0;
    /// Appends one message line for the peer.
    virtual HRESULT WriteMessage(LONG type, BSTR text1, BSTR text2) = 0;
    /// Registers a sink and writes its cookie; the sink first hears the messages taken in before it.
    virtual HRESULT Advise(ILXCommunicationEvents* sink, LONG* cookie) = 0;
    /// Removes the sink that Advise registered under `cookie`.
    virtual HRESULT Unadvise(LONG cookie) = 0;

protected:
    ~ILXCommunicationManager() = default;
};

/// What event-driven hosts add: a descriptor to wait on, and a read that is not held to the clock's second.
struct ILXCommunicationManager2 : ILXCommunicationManager {
    /// A descriptor, owned by the object, that becomes readable when the incoming file may hold something new
    /// (or once a second where file events cannot serve). The caller waits on it and never reads or closes it.
    /// Valid until the object is disconnected or released; the object watches nothing until it is first asked.
    virtual HRESULT get_WaitHandle(LONG* handle) = 0;
    /// Clears the handle's readiness, then reads and delivers as a due ProcessIncomingMessages does, whatever
    /// the clock says; so a change after the clearing is either read now or makes the handle readable again.
    virtual HRESULT ProcessIncomingMessagesNow() = 0;

protected:
    ~ILXCommunicationManager2() = default;
};

/// What a host that restarts adds: it resumes after the last message it handled, hearing nothing twice.
struct ILXCommunicationManager3 : ILXCommunicationManager2 {
    /// Registers a sink as Advise does, but its history starts after `afterId`: it hears only the messages
    /// above it, the history first. Where the incoming file does not hold all that lies above it, the history
    /// starts in the rotated files that do (ToOrinServer.txt.1 ...), so 0 hears every message they kept. A
    /// negative Id is refused.
    virtual HRESULT AdviseAfter(ILXCommunicationEvents* sink, LONG afterId, LONG* cookie) = 0;

protected:
    ~ILXCommunicationManager3() = default;
};

/// ILXCommunicationEvents is known by IID_ILXCommunicationEvents.
template <>
struct IidOf<ILXCommunicationEvents> : IidIs<IID_ILXCommunicationEvents> {};

/// ILXCommunicationEvents2 is known by IID_ILXCommunicationEvents2.
template <>
struct IidOf<ILXCommunicationEvents2> : IidIs<IID_ILXCommunicationEvents2> {};

/// ILXCommunicationManager is known by IID_ILXCommunicationManager.
template <>
struct IidOf<ILXCommunicationManager> : IidIs<IID_ILXCommunicationManager> {};

/// ILXCommunicationManager2 is known by IID_ILXCommunicationManager2.
template <>
struct IidOf<ILXCommunicationManager2> : IidIs<IID_ILXCommunicationManager2> {};

/// ILXCommunicationManager3 is known by IID_ILXCommunicationManager3.
template <>
struct IidOf<ILXCommunicationManager3> : IidIs<IID_ILXCommunicationManager3> {};
