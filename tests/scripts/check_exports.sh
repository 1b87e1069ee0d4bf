#!/usr/bin/env bash
# shellcheck disable=SC2013  # the names read from the headers are single words, split on purpose
# Checks the export table of the library (fenwari.dll through objdump, libfenwari.so through nm):
# every member of the public classes and every public function that the headers declare is
# exported, and nothing of the library's internals is.
#
#   check_exports.sh LIBRARY INCLUDE_DIR [OBJDUMP]
set -euo pipefail
library=$1
include=$2/fenwari
objdump=${3:-objdump}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One demangled symbol per line in $work/all; in $work/checked those that must be the library's
# own (on ELF, the weak copies of inline standard library code are left out).
case $library in
*.dll)
    "$objdump" -p "$library" >"$work/headers"
    awk '/^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
         names && /^$/ { names = 0 }
         names { print $NF }' "$work/headers" | c++filt >"$work/all"
    cp "$work/all" "$work/checked"
    ;;
*)
    nm -D --defined-only "$library" | awk '{ print $2 " " $3 }' >"$work/typed"
    awk '{ print $2 }' "$work/typed" | c++filt >"$work/all"
    awk '$1 !~ /^[VWu]$/ || $2 ~ /^_Z(TV|TI|TS|Th)?N?5quelt/ { print $2 }' "$work/typed" | c++filt >"$work/checked"
    ;;
esac
# One spelling for what demanglers spell in two ways.
for list in all checked; do
    sed -i 's/std::basic_ostream<char, std::char_traits<char> >/std::ostream/g; s/\[abi:cxx11\]//g' "$work/$list"
done
total=$(wc -l <"$work/all")
if ((total == 0)); then
    echo "no exported symbols found in $library" >&2
    exit 1
fi

missing=0
require() {  # TEXT: an exported symbol contains TEXT
    if ! grep -qF -- "$1" "$work/all"; then
        echo "not exported: $1"
        missing=$((missing + 1))
    fi
}

ns=quelt::iface::fenwari
# The interfaces and their generated classes.
for header in "$include"/I*.h; do
    interface=$(basename "$header" .h)
    name=${interface#I}
    require "$ns::$interface::~$interface()"
    require "typeinfo for $ns::$interface"
    require "$ns::${name}Marshaller::SizeOf("
    require "$ns::${name}Marshaller::Encode("
    require "$ns::${name}Marshaller::Decode("
    proxy=$ns::${name}Proxy
    for member in "${name}Proxy(" "~${name}Proxy()" "GetConnectionHandler() const" "AddReference()" "Release()" \
        "GetObjectId() const"; do
        require "$proxy::$member"
    done
    for method in $(sed -n 's/^ *virtual [^(]* \**\([a-zA-Z0-9_]*\)(.*/\1/p' "$header"); do
        require "$proxy::$method("
    done
    stub=$ns::${name}Stub
    for member in "${name}Stub(" "~${name}Stub()" "GetObjectId() const" "GetObjectPointer() const" "Receive(" \
        "IncreaseReferenceCount()" "DecreaseReferenceCount(int)" "IsGenerated() const" "GetImplementation() const"; do
        require "$stub::$member"
    done
done
require "$ns::IPeripherals::Connect()"
require "$ns::IPeripherals::RegisterServer("
require "$ns::IPeripherals::UnregisterServer()"

# The value marshallers.
for marshaller in $(sed -n 's/^FENWARI_VALUE_MARSHALLER(\([A-Za-z]*\),.*/\1/p' "$include/ValueMarshallers.h"); do
    for member in SizeOf Encode Decode; do require "$ns::$marshaller::$member("; done
done

# The records: their accessors, the members every record has and the free operators.
for header in $(grep -l '^ *FENWARI_RECORD_MEMBERS(' "$include"/*.h); do
    record=$(sed -n 's/^ *FENWARI_RECORD_MEMBERS(\([A-Za-z]*\)).*/\1/p' "$header")
    for accessor in $(sed -n 's/^ *[a-zA-Z:<>]* \(get[A-Za-z]*\|set[A-Za-z]*\)(.*/\1/p' "$header"); do
        require "$ns::$record::$accessor("
    done
    for attribute in $(sed -n 's/^ *FENWARI_OPTIONAL_ATTRIBUTE(\([A-Za-z]*\)).*/\1/p' "$header"); do
        for member in has get getOrDefault set clear; do require "$ns::$record::$member$attribute("; done
    done
    for member in "$record()" "$record($ns::$record const&)" "$record($ns::$record&&)" "~$record()" \
        "operator=($ns::$record const&)" "operator=($ns::$record&&)" "equals($ns::$record const&) const" \
        "lessThan($ns::$record const&) const" "toString() const"; do
        require "$ns::$record::$member"
    done
    for operator in '==' '!=' '<' '<=' '>' '>='; do
        require "$ns::operator$operator($ns::$record const&, $ns::$record const&)"
    done
    require "$ns::operator<<(std::ostream&, $ns::$record const&)"
done

# The text conversions: every ToString instantiation, FromString and the stream operators.
conversions=$(grep -cE '^    X\(.*\) *\\?$' "$include/ToString.h")
exported=$(grep -o "$ns::ToString<.*>(" "$work/all" | sort -u | wc -l)
if ((exported != conversions)); then
    echo "ToString: $exported instantiations exported, the header declares $conversions"
    missing=$((missing + 1))
fi
case $library in
*.dll) require "$ns::ToString<long long>(long long const&)" ;;
*) require "$ns::ToString<long>(long const&)" ;;
esac
for enumeration in Button Light LightState ErrorType; do
    require "$ns::$enumeration $ns::FromString<$ns::$enumeration>("
    require "$ns::operator<<(std::ostream&, $ns::$enumeration const&)"
    require "$ns::operator>>(std::__cxx11::basic_istringstream<char, std::char_traits<char>, std::allocator<char> >&, $ns::$enumeration&)"
done
for element in Authorisation Community Error LightUpdate; do
    require "$ns::operator<<(std::ostream&, std::vector<$ns::$element, std::allocator<$ns::$element> > const&)"
done
require "$ns::operator<<(std::ostream&, $ns::StringList const&)"

# Nothing of the internals: the names (parameter lists cut off) of the library's own symbols.
sed 's/(.*//' "$work/checked" >"$work/names"
grep -E "$ns::(detail|wire|protocol)::|\(anonymous namespace\)|$ns::[A-Za-z]+Impl(::|$)|$ns::IPeripheralsConnector|quelt::proglibs::" \
    "$work/names" | sort -u >"$work/internal" || true
grep -vF "$ns::" "$work/names" | sort -u >>"$work/internal" || true
internal=$(wc -l <"$work/internal")
if ((internal > 0)); then
    echo "exported but internal:"
    sed 's/^/  /' "$work/internal"
fi

echo "$(basename "$library"): $total symbols exported, $missing of the public API missing, $internal internal"
((missing == 0 && internal == 0))
