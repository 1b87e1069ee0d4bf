#pragma once

#include "ostrel/ByteStream.h"
#include "ostrel/ConnectionHandler.h"
#include "ostrel/Connector.h"
#include "ostrel/IProxy.h"
#include "ostrel/IStub.h"
#include "ostrel/NonCopyable.h"
