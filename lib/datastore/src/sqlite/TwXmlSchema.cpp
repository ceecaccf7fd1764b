#include "TwXmlSchema.h"

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwXercesFileParser.h"

TW_LOG_CATEGORY(s_log, "datastore.xmlschemaparser");

const TwRecordSchema* TwXmlSchemaData::getSchema(const TwString& typeName) const {
    auto it = m_schemas->find(typeName);
    return it == m_schemas->end() ? nullptr : it->second.get();
}

TwXmlSchema::TwXmlSchema(TwString text)
    : m_text(std::move(text)), m_schemas(std::make_shared<TwSchemaMap>()),
      m_data(std::make_shared<TwXmlSchemaData>(m_schemas)) {
    if (!loadDocument()) {
        const std::string message = m_parser->getErrorMessage();
        TW_THROW(s_log, TwSqliteSchemaException(
                            0, fromUtf8(message.empty() ? std::string("the schema text holds no document") : message)));
    }
    parse();
}

TwXmlSchema::~TwXmlSchema() = default;

const TwRecordSchema* TwXmlSchema::findSchema(const TwString& typeName) const { return m_data->getSchema(typeName); }

bool TwXmlSchema::loadDocument() {
    m_parser = std::make_shared<TwXmlFileParser<TwConfigElement>>();
    TwConfigElement* root = m_parser->parseString(m_text);
    const std::string& message = m_parser->getErrorMessage();
    switch (m_parser->getError()) {
    case TwXmlParseError::NONE:
        break;
    case TwXmlParseError::XML:
        TW_LOG_ERROR(s_log, "Xerces xml exception:" << message);
        break;
    case TwXmlParseError::DOM:
        TW_LOG_ERROR(s_log, "Xerces dom exception:" << message);
        break;
    case TwXmlParseError::SAX:
        TW_LOG_ERROR(s_log, "Xerces sax exception:" << message);
        break;
    case TwXmlParseError::GENERIC:
        TW_LOG_ERROR(s_log, "Xerces parsing threw generic exception:" << message);
        break;
    case TwXmlParseError::UNEXPECTED:
        TW_LOG_ERROR(s_log, "Xerces parsing threw unexpected exception");
        break;
    }
    if (m_parser->getError() != TwXmlParseError::NONE || !m_parser->getDocument() || !root->getNode()) {
        m_root = nullptr;
        return false;
    }
    m_root = root;
    return true;
}

void TwXmlSchema::parse() {
    if (!m_root)
        return;
    TwConfigElementPtr schemasElement;
    m_root->getChild(schemasElement, u"record_schemas", true);

    TwString baseType;
    TwConfigElementPtr baseElement;
    if (schemasElement->getChild(baseElement, u"base_type", false) && baseElement) {
        baseElement->getAttribute(baseType, u"name", false, u"");
        m_data->setBaseType(baseType);
        m_data->setUseBucketIndex(baseElement->getBool(u"useBucketIndex", false, false));
    }

    TwConfigElementList schemaElements;
    schemasElement->getChildren(schemaElements, u"record_schema", false);
    for (const TwConfigElementPtr& element : schemaElements) {
        auto schema = std::make_unique<TwRecordSchema>();
        TwString typeText;
        schema->setType(element->getAttribute(typeText, u"type", true));
        bool anyShredded = false;

        TwConfigElementList fieldElements;
        element->getChildren(fieldElements, u"field", false);
        for (const TwConfigElementPtr& f : fieldElements) {
            TwString itemTypeText;
            f->getAttribute(itemTypeText, u"type", true);
            uint8_t itemType = 0;
            bool map = false;
            if (!TwFieldSchema::typeFromName(itemTypeText, itemType, map))
                TW_THROW(s_log, TwConfigElementException(f, u"Unknown type '" + itemTypeText + u"'"));
            TwString name;
            f->getAttribute(name, u"name", true);
            TwFieldSchema item(name, itemType);
            const bool shred = f->getBool(u"shred", false, false);
            item.setShredded(shred);
            anyShredded = anyShredded || shred;
            if (itemType == TwFieldSchema::RECORD) {
                TwString realType;
                item.setSubtype(f->getAttribute(realType, u"realtype", true));
                item.setMap(map);
            } else {
                TwString value;
                f->getAttribute(value, u"default", false, u"");
                if (!TwFieldSchema::isValidDefault(itemType, value))
                    TW_THROW(s_log, TwConfigElementException(f, u"default value of field is an invalid format: " + value));
                item.setDefault(value);
            }
            schema->addField(name, item);
        }

        TwConfigElementList indexElements;
        element->getChildren(indexElements, u"index", false);
        for (const TwConfigElementPtr& x : indexElements) {
            TwIndexSchema index;
            TwString name;
            index.setName(x->getAttribute(name, u"name", true));
            index.setUser(x->getBool(u"user", false, true));
            index.setAnyMap(x->getBool(u"any_map", false, false));
            index.setSpecial(x->getBool(u"special", false, false));
            index.setUnique(x->getBool(u"unique", false, false));
            TwConfigElementList keyElements;
            x->getChildren(keyElements, u"field", false);
            for (const TwConfigElementPtr& k : keyElements) {
                TwString key;
                k->getAttribute(key, u"name", true);
                index.addField(key);
                if (index.isSpecial())
                    continue;
                // Only this schema's own items count.
                auto found = schema->fields().find(key);
                if (found == schema->fields().end())
                    TW_THROW(s_log, TwRecordSchemaException(2, u"index entry references an undefined field: " + key));
                if (!found->second.isShredded())
                    TW_THROW(s_log, TwRecordSchemaException(2, u"index entry references an unshredded field: " + key));
            }
            schema->addIndex(index);
        }

        schema->setShredded(anyShredded || element->getBool(u"shred", false, false));
        schema->setSubrecord(!schema->getType().isA(baseType));
        // The first schema of a type name is the one kept.
        const TwString key = schema->getType().getTypeName();
        m_schemas->emplace(key, std::move(schema));
    }
    check();
}

void TwXmlSchema::check() const {
    const TwString& baseType = m_data->getBaseType();
    for (const auto& entry : *m_schemas) {
        for (const auto& f : entry.second->fields()) {
            const TwFieldSchema& item = f.second;
            if (item.getType() != TwFieldSchema::RECORD)
                continue;
            const TwObjectType& realType = item.getSubtype();
            if (item.isMap() && !findSchema(realType.getTypeName()))
                TW_THROW(s_log, TwRecordSchemaException(6, u"schema map entry references an undefined type: " +
                                                               entry.first + u"." + item.getName()));
            if (realType.isA(baseType))
                continue;
            // Schemas of the item type's ancestors are not used for it.
            TwObjectType ancestor = realType;
            TwObjectType parent;
            while (ancestor.getBaseType(parent)) {
                ancestor = parent;
                if (findSchema(ancestor.getTypeName()))
                    TW_LOG_INFO(s_log, "WARNING: Supertype schema was specified for a type derived from TwObject. The "
                                       "schema may not be used. Derived type is "
                                           << realType.getTypeName() << ". Supertype is " << ancestor.getTypeName()
                                           << ".");
            }
        }
    }
}
