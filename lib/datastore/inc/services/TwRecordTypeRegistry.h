#pragma once
// The second registration of the record types, run once when the application manager is
// built: one factory per record type of the application's list, in the list's order, each with
// the type name and base type name of its start-up registration, destroyed again before the
// call returns. Every name is registered at start-up already, so the registry (its factories
// and type paths) is the same afterwards; the call only makes sure of every name.
//
// The list holds the types of this build; later libraries add their own rows.
void registerRecordTypes();
