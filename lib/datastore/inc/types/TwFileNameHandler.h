#pragma once
// The datastore's handler of file and folder names: the munge, which upper-cases a name into the
// form under which the service matches names without regard to case, the three-way comparison
// of two names (exact or caseless), the test whether a name is already munged, and the set-up
// of the process-wide runtime locale.
//
// The caseless rule serves identities (records, keys, queries) only; local file systems here
// are case-sensitive, and names on disk are always used as they stand.
//
// Names are UTF-16 texts with an explicit length; a null unit inside a name is an ordinary unit.
// Units compare as unsigned 16-bit numbers, so a character outside the Basic Multilingual Plane
// compares by its surrogate units. Every operation is static and keeps no state.
#include "TwString.h"

class TwFileNameHandler {
public:
    // Rewrites the name in place into its upper-case form, unit by unit, keeping its length.
    // Units without a one-unit upper case (surrogates among them) stay as they are.
    static void munge(TwString& name);

    // -1, 0 or 1: the first name sorts before, equal to or after the second. Exact compares the
    // names as they are; otherwise munged copies of both are compared (the first's munge first).
    static int compareNames(const TwString& first, const TwString& second, bool exact);

    // True when munging the name changes nothing.
    static bool isMunged(const TwString& name);

    // Sets the runtime locale "English" for every category; answers setlocale's answer: the name
    // of the locale now in force, or null when the runtime does not know that name (it does not
    // on this system), in which case the locale stays as it was.
    static const char* setLocale();
};
