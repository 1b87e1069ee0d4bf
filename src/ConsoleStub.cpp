/*
 * Receiving side of IConsole: core_.Receive takes over the request and the handler, and the
 * callback maps the call id to an interface method. The marshallers named in each case have to
 * match those ConsoleProxy uses for the same id, or the two sides would read different data.
 */
#include "fenwari/ConsoleStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::console;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{63, 212, 230};
}

FENWARI_DEFINE_STUB_MEMBERS(Console, kLines)

std::shared_ptr<ostrel::ByteStream> ConsoleStub::Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                         std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IConsole;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kGetAttributes: return call.Reply<ConsoleAttributesMarshaller>(&I::getAttributes);
            case ids::kSetAttributes: return call.Void<ConsoleAttributesMarshaller>(&I::setAttributes);
            case ids::kSignalConsole: return call.Void(&I::signalConsole);
            case ids::kGetVersion: return call.Reply<Int32Marshaller>(&I::getVersion);
            case ids::kGetModel: return call.Reply<Int32Marshaller>(&I::getModel);
            case ids::kIsMultiTouchConsolePossible: return call.Reply<BoolMarshaller>(&I::isMultiTouchConsolePossible);
            case ids::kGetMultiTouchConsole: return call.Reply<BoolMarshaller>(&I::getMultiTouchConsole);
            case ids::kSetMultiTouchConsole:
                // The first marshaller encodes the result and the second decodes the argument, so
                // the pair is not interchangeable in meaning even though both are BoolMarshaller
                // here.
                return call.Reply<BoolMarshaller, BoolMarshaller>(&I::setMultiTouchConsole);
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
