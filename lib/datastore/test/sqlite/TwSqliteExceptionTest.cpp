// The record store's exception: its status, its text form and the handlers that take it.
#include <gtest/gtest.h>

#include <sstream>

#include "TwException.h"
#include "TwString.h"

namespace {

std::string textOf(const TwException& e) {
    std::ostringstream os;
    os << e;
    return os.str();
}

TEST(SqliteException, StatusMessageTextAndHandlers) {
    const TwSqliteException e(u"m", 5);
    EXPECT_EQ(e.getStatus(), 5);
    EXPECT_EQ(e.getMessage(), u"m");
    EXPECT_EQ(e.getClassName(), u"TwDatastoreException");
    EXPECT_EQ(textOf(e), "TwDatastoreException: m");
    const TwSqliteException copy(e);
    EXPECT_EQ(textOf(copy), "TwDatastoreException: m");
    EXPECT_EQ(copy.getStatus(), 5);
    EXPECT_EQ(TwSqliteException(u"", 0).getMessage(), u"") << "an empty message stays empty";

    const TwSqliteSchemaException schema(u"Schema item type was not recognized ", 0);
    EXPECT_EQ(textOf(schema), "TwDatastoreException: Schema item type was not recognized ");
    int caughtAs = 0;
    try {
        throw schema;
    } catch (const TwDatastoreException& caught) {
        caughtAs = 1;
        EXPECT_EQ(caught.getMessage(), schema.getMessage());
    }
    EXPECT_EQ(caughtAs, 1) << "a schema exception is caught as a datastore exception";
    EXPECT_THROW(throw TwSqliteSchemaException(u"x", 1), TwSqliteException);
    EXPECT_THROW(throw TwSqliteSchemaException(u"x", 1), TwDatabaseException);
    EXPECT_THROW(throw TwSqliteException(u"x", 1), TwException);
}

}  // namespace
