/// \file
/// CKapSink: IUnknown for an object that a host implements to be called back (an event sink), so that the
/// host's class only writes the interface's own methods. The host owns the sink and keeps it alive while it
/// is registered; the count only tracks the references others hold, and reaching zero deletes nothing.
#pragma once

#include "com/SimpleObject.h"

/// The base of an event sink of `Interface`. `Interface` derives from IUnknown and is answered under its identifier
/// `IidOf<Interface>` (and IID_IUnknown): `class MySink : public CKapSink<IMyEvents> { HRESULT OnEvent(...) override;
/// };` References() tells how many references others hold now. Trap: a sink made with `new` is not freed by its last
/// Release; its owner deletes it once unregistered.
template <KnownInterface Interface>
class CKapSink : public SingleInterfaceObject<CKapSink<Interface>, Interface, ObjectLifetime::Owned> {
protected:
    CKapSink() = default;
    ~CKapSink() = default;
};
