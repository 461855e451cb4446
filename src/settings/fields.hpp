#pragma once
// The keys of AppSettings for the readers and writers of its forms, made from the record's
// list (MURMURLINE_SETTINGS_FIELDS in settings/settings.hpp), and the means to visit a record
// made from that list in an order of its own (the patch's, the sync record's).
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "settings/settings.hpp"

namespace murmurline::settings::detail {

#define MURMURLINE_SETTINGS_COUNT(KEY, TYPE, INIT, SYNC, PATCH) +1
inline constexpr std::size_t kFieldCount = 0 MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_COUNT);
#undef MURMURLINE_SETTINGS_COUNT

// The key names in the record's order.
#define MURMURLINE_SETTINGS_NAME(KEY, TYPE, INIT, SYNC, PATCH) #KEY,
inline constexpr std::array<const char*, kFieldCount> kFieldNames{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_NAME)};
#undef MURMURLINE_SETTINGS_NAME

// Calls f(name, member) for every key in the record's order; S is AppSettings or const.
template <class S, class F>
void visit_fields(S& s, F&& f) {
#define MURMURLINE_SETTINGS_VISIT(KEY, TYPE, INIT, SYNC, PATCH) f(#KEY, s.KEY);
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_VISIT)
#undef MURMURLINE_SETTINGS_VISIT
}

// A form's order from each key's place in it (`places[i]`: the place, from 1, of the i-th
// key of the list): the list index of its first key, its second, ... Places that are not
// 1..N once each stop the build.
template <std::size_t N>
consteval std::array<std::size_t, N> order_by_place(const std::array<std::size_t, N>& places) {
  std::array<std::size_t, N> order{};
  std::array<bool, N> taken{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t place = places[i];
    if (place < 1 || place > N || taken[place - 1]) throw "every place 1..N is taken once";
    taken[place - 1] = true;
    order[place - 1] = i;
  }
  return order;
}

// Calls f(Names[i], s.*Members[i]) for the list indexes i in Order, in that order.
template <const auto& Names, const auto& Members, const auto& Order, class S, class F>
void visit_in_order(S& s, F& f) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (f(Names[Order[K]], s.*std::get<Order[K]>(Members)), ...);
  }(std::make_index_sequence<Order.size()>{});
}

}  // namespace murmurline::settings::detail
