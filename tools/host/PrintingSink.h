// PrintingSink: the host's event sink. It prints each message on standard output as one line,
// KEYWORD<TAB>TEXT1<TAB>TEXT2 (the type number where the type has no keyword), flushed at once, and stops
// printing once it has printed its limit.
#pragma once

#include <atomic>
#include <cstdio>

#include "CommunicationManager/LXCommunicationManager.h"

class PrintingSink final : public ILXCommunicationEvents {
public:
    // `limit` < 0: no limit.
    PrintingSink(std::FILE* out, long long limit) : m_out(out), m_limit(limit) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++m_refs; }
    // The host owns the sink on its stack; the count only has to stay balanced.
    ULONG Release() override { return --m_refs; }
    HRESULT OnMessage(LONG type, BSTR text1, BSTR text2) override;

    long long Printed() const { return m_printed; }
    bool LimitReached() const { return m_limit >= 0 && m_printed >= m_limit; }
    // Standard output could not be written (a closed pipe, a full disk).
    bool OutputFailed() const { return m_outputFailed; }
    ULONG References() const { return m_refs; }

private:
    std::FILE* m_out;
    long long m_limit;
    long long m_printed = 0;
    bool m_outputFailed = false;
    std::atomic<ULONG> m_refs{0};
};
