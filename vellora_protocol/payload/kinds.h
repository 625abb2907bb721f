// Codec kinds for values whose C++ types the core owns (filter kinds and
// filters) and for the route, whose target stands flattened in its object.
// Include from .cpp files only: it pulls in the codec's templates.
#pragma once

#include "libs/codec/codec.h"
#include "vellora_core/query/model.h"

namespace vellora::protocol::kinds {

namespace impl {
template <class E, const codec::EnumDesc& (*Desc)()>
struct EnumAs {
    using type = E;
    static codec::Status read(const codec::Value& v, E& out) {
        std::size_t i = 0;
        VL_TRY(codec::detail::read_enum(Desc(), v, i));
        out = static_cast<E>(i);
        return {};
    }
    static void write(codec::Writer& w, E e) { codec::detail::write_enum(w, Desc(), static_cast<std::size_t>(e)); }
};
const codec::EnumDesc& filter_type_desc();
const codec::EnumDesc& occur_desc();
}  // namespace impl

using FilterType = impl::EnumAs<core::query::FilterType, &impl::filter_type_desc>;
using Occur = impl::EnumAs<core::query::Occur, &impl::occur_desc>;

// One filter: a one-key object, the key its occur ("should", "must", "must_not").
struct Filter {
    using type = core::query::Filter;
    static codec::Status read(const codec::Value& v, type& out);
    static void write(codec::Writer& w, const type& f);
};

// An object from filter-type name to a list of filters; a type given twice
// keeps the list given last. Written in filter-type order.
struct Filters {
    using type = core::query::Filters;
    static codec::Status read(const codec::Value& v, type& out);
    static void write(codec::Writer& w, const type& f);
    static bool empty(const type& f) { return f.is_empty(); }
};

}  // namespace vellora::protocol::kinds
