// The search engine's face: what an application indexes and searches with.
// The index handle and its meta, the index writer, the reloading index
// reader, the searcher and its segment readers, the queries (term, all,
// boolean, regular expression) with their weights and scorers, the
// automaton a term filter implements for a search of the term dictionary, and
// the collectors; with the schema and tokenizers of "lumidex/analysis.h". The
// engine's folders under src/ are its inside.
#pragma once

#include "lumidex/analysis.h"
#include "lumidex/sstable/sstable.h"
#include "lumidex/src/collector/collector.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/index/index_meta.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/boolean_query.h"
#include "lumidex/src/query/query.h"
#include "lumidex/src/query/regex_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/searcher.h"
#include "lumidex/src/segment/segment_reader.h"
