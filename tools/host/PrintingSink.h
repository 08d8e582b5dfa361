// PrintingSink: the host's event sink, which hears each message's Id (ILXCommunicationEvents2). It prints
// each message as one line on the host's output, KEYWORD<TAB>TEXT1<TAB>TEXT2 (the type number where the type
// has no keyword) with control characters escaped, or as one JSON object with the Id; it stops printing once
// it has printed its limit, once the output has failed and once the program is asked to stop. The host
// flushes the output after each call that delivers.
#pragma once

#include <string>

#include "CommunicationManager/LXCommunicationEventsSink.h"
#include "common/Output.h"

enum class OutputForm { Plain, Json };

// The host owns the sink on its stack; References() tells whether the component gave back what it took.
class PrintingSink final : public CLXCommunicationEventsSink2 {
public:
    // `limit` < 0: no limit. `out` must outlive the sink.
    PrintingSink(lxtext::Output& out, OutputForm form, long long limit) : m_out(out), m_form(form), m_limit(limit) {}

    HRESULT OnMessageWithId(LONG id, LONG type, BSTR text1, BSTR text2) override;

    // How many messages the component delivered, printed or not.
    long long Heard() const { return m_heard; }
    bool LimitReached() const { return m_limit >= 0 && m_printed >= m_limit; }

private:
    lxtext::Output& m_out;
    OutputForm m_form;
    long long m_limit;
    long long m_printed = 0;
    long long m_heard = 0;
    // The texts in UTF-8 where a line is made the long way, kept for their capacity.
    std::string m_text1;
    std::string m_text2;
};
