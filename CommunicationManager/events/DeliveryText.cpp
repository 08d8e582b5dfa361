/*
 * The slow paths of Load: growing the buffer and converting text that is not plain ASCII.
 */
#include "CommunicationManager/events/DeliveryText.h"

#include <algorithm>
#include <string>

#include "com/Utf.h"

void DeliveryText::Grow(std::size_t units) {
    // At least doubling keeps reallocations rare: from 10, a need of 11 gives 20.
    const std::size_t capacity = std::max(units, 2 * m_capacity);
    m_units = std::make_unique_for_overwrite<OLECHAR[]>(kPrefixUnits + capacity + 1);
    m_capacity = capacity;
}

BSTR DeliveryText::LoadConverted(std::string_view utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    std::memcpy(m_units.get() + kPrefixUnits, wide.data(), wide.size() * sizeof(OLECHAR));
    return Finish(wide.size());
}
