// The search engine's face for describing and analysing documents: the
// schema with its fields, documents and terms, and the tokenizers with their
// filters and manager. Units that only build documents or tokenizers include
// this one, not the whole engine. The engine's I/O error and its panic for
// broken preconditions come with it.
#pragma once

#include "lumidex/common/io_error.h"
#include "lumidex/src/schema/schema.h"
#include "lumidex/src/schema/term.h"
#include "lumidex/src/schema/value.h"
#include "lumidex/src/tokenizer/tokenizer.h"
