// Fuzzes the message line splitter and parser with arbitrary bytes as one line, and checks what must hold
// for any line: the one-pass split gives the fields of the plain field-by-field reading, a valid message has
// an Id in 1..2147483647 and a known type, the delivered form of a message equals the parsed
// record, and a parsed message written and read back is the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CommunicationManager/events/DeliveryText.h"
#include "CommunicationManager/messaging/CommunicationMessage.h"
#include "CommunicationManager/messaging/LineReader.h"
#include "kap/KapBSTR.h"
#include "tests/support/MessageRecords.h"
#include "tests/support/ReferenceLineSplit.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

std::u16string WithBlanksForCarriageReturns(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& unit : out)
        if (unit == u'\r') unit = u' ';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const MessageLineFields fields = SplitMessageLine(line);
    const MessageLineFields expected = testsupport::ReferenceMessageLineFields(line);
    Require(fields.id == expected.id && fields.type == expected.type);
    Require(fields.text1.data() == expected.text1.data() && fields.text1.size() == expected.text1.size());
    Require(fields.text2.data() == expected.text2.data() && fields.text2.size() == expected.text2.size());
    CommunicationMessage message;
    const bool valid = testsupport::ParseMessageLine(line, message);
    Require(valid == fields.Valid() && message.Id == fields.id && message.Type == fields.type);
    if (!valid) return 0;
    Require(message.Id >= 1 && !MessageKeywordOf(message.Type).empty());

    // Delivered, the texts are the parsed record's.
    DeliveryText text1, text2;
    Require(KapBSTR::FromBStr(text1.Load(fields.text1)) == message.Text1);
    Require(KapBSTR::FromBStr(text2.Load(fields.text2)) == message.Text2);

    // Written and read back: the same message, carriage returns inside texts made blanks by the writer.
    std::string written;
    Require(AppendMessageLine(written, message));
    Require(written.size() >= 2 && written.ends_with("\r\n"));
    const std::string_view body = std::string_view(written).substr(0, written.size() - 2);
    Require(body.find_first_of("\r\n") == std::string_view::npos);
    CommunicationMessage reread;
    Require(testsupport::ParseMessageLine(body, reread));
    Require(reread.Id == message.Id && reread.Type == message.Type);
    Require(reread.Text1.View() == WithBlanksForCarriageReturns(message.Text1.View()));
    Require(reread.Text2.View() == WithBlanksForCarriageReturns(message.Text2.View()));
    return 0;
}
