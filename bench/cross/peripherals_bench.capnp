# Two of the measured calls of the peripherals service as a Cap'n Proto interface, for comparison.
@0xd41c6a0f3b9e7a25;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("capnpbench");

interface Peripherals {
  signalSession @0 () -> ();
  getVersion @1 () -> (version :Int32);
}
