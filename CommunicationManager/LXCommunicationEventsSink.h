// CLXCommunicationEventsSink: the base of a host's event sink. It answers QueryInterface, AddRef and Release
// for ILXCommunicationEvents, so a sink is a class with the one method OnMessage. The component keeps no
// reference on a sink: its owner keeps it alive until Unadvise (see kap/CKapSink.h).
#pragma once

#include "CommunicationManager/LXCommunicationManager.h"
#include "kap/CKapSink.h"

using CLXCommunicationEventsSink = CKapSink<ILXCommunicationEvents, IID_ILXCommunicationEvents>;
