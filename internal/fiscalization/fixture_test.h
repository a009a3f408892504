// Shared inputs of the response tests: a card, a tax rate group, a sign
// result and invoice requests taxed by the real calculation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/card/session.h"
#include "internal/fiscalization/request.h"
#include "internal/secureelement/results.h"
#include "internal/tax/calc.h"
#include "internal/tax/rates.h"

namespace mizo::fiscalization::testfixture {

inline card::SessionSnapshot Snapshot() {
  card::SessionSnapshot s;
  s.UID = "ABCD1234";
  s.TIN = "123456789";
  s.BusinessName = "Продавница Мизо д.о.о.";
  s.LocationName = "Продавница 1";
  s.Address = "Булевар краља Александра 73";
  s.City = "Београд";
  s.District = "Звездара";
  return s;
}

inline secureelement::Bytes Pattern(std::size_t n, uint8_t seed) {
  secureelement::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// The 14th sale and 18th invoice of the card.
inline secureelement::SignInvoiceResult SignResult(std::size_t internal = 256) {
  secureelement::SignInvoiceResult r;
  r.TransactionCounter = 14;
  r.TotalCounter = 18;
  r.EncryptedInternalData = Pattern(internal, 3);
  r.Signature = Pattern(256, 11);
  r.InternalDataLength = static_cast<int>(internal);
  return r;
}

inline base::Time SDCTime() { return base::Date(2024, 3, 5, 10, 20, 30, 120000000, base::Location::UTC()); }

// VAT at 20 % (Ђ) and 10 % (Е), no VAT (А), and an excise of 5 per unit (Ж).
inline tax::Group Group() {
  tax::Group g;
  g.ValidFrom = base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  g.GroupID = 7;
  g.Categories = {
      {.Name = "Без ПДВ", .Type = tax::TaxOnNet, .Rates = {{"А", tax::Rate{0}}}, .OrderID = 1},
      {.Name = "ПДВ", .Type = tax::TaxOnNet, .Rates = {{"Ђ", tax::Rate{200000}}, {"Е", tax::Rate{100000}}}, .OrderID = 4},
      {.Name = "Акциза", .Type = tax::AmountPerQuantity, .Rates = {{"Ж", tax::Rate{50000}}}, .OrderID = 6},
  };
  return g;
}

inline Request DecodeOrFail(std::string_view body) {
  auto r = DecodeRequest(body);
  EXPECT_TRUE(r) << r.error().Message() << "\n" << body;
  return r.value_or(Request{});
}

inline tax::Result Taxes(const Request& request) {
  std::vector<tax::Item> items;
  for (const Item& i : request.Items) {
    items.push_back({.Labels = i.Labels.value_or(std::vector<std::string>{}), .TotalAmount = i.TotalAmount,
                     .Quantity = i.Quantity});
  }
  auto r = tax::Calculate(Group(), items);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(tax::Result{});
}

// A normal sale of three items paid in cash, with every optional POS field.
inline constexpr std::string_view kNormalSale = R"({
  "dateAndTimeOfIssue": "2024-03-05T11:20:25+01:00",
  "cashier": "Марко",
  "invoiceNumber": "POS-2024-001",
  "invoiceType": "Normal",
  "transactionType": "Sale",
  "payment": [{"amount": 500, "paymentType": "Cash"}],
  "items": [
    {"name": "Хлеб бели 500г", "quantity": 2, "labels": ["Е"], "unitPrice": 65, "totalAmount": 130},
    {"name": "Млеко 1л", "quantity": 1.5, "labels": ["Е"], "unitPrice": 120.5, "totalAmount": 180.75},
    {"name": "Чоколада", "quantity": 1, "labels": ["Ђ"], "unitPrice": 131.05, "totalAmount": 131.05}
  ]
})";

}  // namespace mizo::fiscalization::testfixture
