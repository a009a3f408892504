/*
 * Checks the journal at two levels: whole receipts built from JSON requests, and the layout
 * helpers called on their own. A receipt test passes its body to JournalOf, which decodes it,
 * computes taxes, builds a response and renders it. The text is then compared with a golden file
 * and, through Lines and OddLines, with the 40-character rule. Fixture data supplies the card
 * snapshot, signature and time, so a test spells out just the request and the snapshot members it
 * changes. The layout tests build expected strings from explicit space and fill counts, which
 * makes an off-by-one visible.
 */
#include "internal/fiscalization/journal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/fiscalization/assembly.h"
#include "internal/fiscalization/fixture_test.h"
#include "testing/golden.h"

namespace mizo::fiscalization {
namespace {

namespace fx = testfixture;

// Splits at line feeds and drops them, so a full line counts 40 characters, not 41. Text after the
// last line feed is not returned; it fails the check at the end instead. An empty text gives no
// lines and passes that check.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line ends in a line feed";
  return lines;
}

// The lines that are not 40 characters long.
std::vector<std::string> OddLines(const std::string& text) {
  std::vector<std::string> odd;
  for (const std::string& line : Lines(text)) {
    // Counts code points: a full line of Cyrillic takes more than 40 bytes, so size() would report
    // it as odd.
    if (base::RuneCount(line) != journal::W) odd.push_back(line);
  }
  return odd;
}

// The journal of a request signed with the fixture card.
std::string JournalOf(std::string_view body, card::SessionSnapshot snapshot = fx::Snapshot()) {
  Request request = fx::DecodeOrFail(body);
  // Set after decoding, so these replace whatever options the body carried.
  request.Options = {.OmitQRCode = true, .OmitTextualRepresentation = true};
  tax::Result taxes = fx::Taxes(request);
  secureelement::SignInvoiceResult sign = fx::SignResult();
  auto response = BuildFiscalResponse(fx::SDCTime(), {.VerificationURLPrefix = "https://v.test/?vl=", .RegistrationCode = "RC01"},
                                      {.Snapshot = snapshot, .Request = request, .SignResult = sign, .TaxResult = taxes});
  // Non-fatal, because ASSERT macros cannot be used in a function returning a value. On failure
  // the journal of an empty response is rendered below, so the caller's own checks still run.
  EXPECT_TRUE(response) << response.error().Message();
  return Journal(response.value_or(FiscalResponse{}), request);
}

// Compares with testdata/journal_NAME.txt.
void ExpectGolden(const std::string& name, const std::string& got) {
  mizo::testing::ExpectGolden(MIZO_FISCALIZATION_TESTDATA, "journal_" + name + ".txt", got);
}

TEST(Journal, NormalSale) {
  std::string j = JournalOf(fx::kNormalSale);
  ExpectGolden("normal_sale", j);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // offending lines.
  EXPECT_EQ(OddLines(j), std::vector<std::string>{});
}

// The body gives no invoiceType, so only the transaction type sets this receipt apart as a refund.
TEST(Journal, Refund) {
  std::string j = JournalOf(R"({
    "dateAndTimeOfIssue": "2024-03-05T11:20:25+01:00",
    "transactionType": "Refund",
    "referentDocumentNumber": "ABCD1234-ABCD1234-17",
    "referentDocumentDT": "2024-03-01T09:15:00Z",
    "payment": [{"amount": 100, "paymentType": "Card"}],
    "items": [{"name": "Чоколада", "quantity": 1, "labels": ["Ђ"], "unitPrice": 100, "totalAmount": 100}]
  })");
  ExpectGolden("refund", j);
  EXPECT_EQ(OddLines(j), std::vector<std::string>{});
}

// Fills the buyer, cost center and referent members together, and gives the second item two
// labels. The totals agree: 150 + 2 × 40.25 = 230.5, the amount paid.
TEST(Journal, CopyWithReferentDocument) {
  std::string j = JournalOf(R"({
    "dateAndTimeOfIssue": "2024-03-05T11:20:25+01:00",
    "invoiceType": "Copy",
    "buyerId": "10:123456789",
    "buyerCostCenterId": "МТ-42",
    "referentDocumentNumber": "ABCD1234-ABCD1234-17",
    "referentDocumentDT": "2024-03-05T10:00:00Z",
    "payment": [{"amount": 230.5, "paymentType": "WireTransfer"}],
    "items": [
      {"name": "Сок од поморанџе 1л", "quantity": 1, "labels": ["Ђ"], "unitPrice": 150, "totalAmount": 150},
      {"name": "Цигарете", "quantity": 2, "labels": ["Ђ", "Ж"], "unitPrice": 40.25, "totalAmount": 80.5}
    ]
  })");
  ExpectGolden("copy", j);
  EXPECT_EQ(OddLines(j), std::vector<std::string>{});
}

// The issue time comes under "dateTime", the other member name accepted for it.
TEST(Journal, TrainingInvoice) {
  std::string j = JournalOf(R"({
    "dateTime": "2024-03-05T11:20:25+01:00",
    "invoiceType": "Training",
    "cashier": "Обука",
    "payment": [{"amount": 131.05, "paymentType": "Cash"}],
    "items": [{"name": "Чоколада", "quantity": 1, "labels": ["Ђ"], "unitPrice": 131.05, "totalAmount": 131.05}]
  })");
  ExpectGolden("training", j);
  EXPECT_EQ(OddLines(j), std::vector<std::string>{});
}

TEST(Journal, LongNamesWrapAndCut) {
  card::SessionSnapshot snap = fx::Snapshot();
  // "Предузеће:", a space and 30 characters: one over the line.
  snap.BusinessName = "Мизо трговина и услуге Београд";
  // "Адреса:", a space and 75 characters: 83, so three lines.
  snap.Address = "Улица " + std::string(60, 'X') + " бр. 1234";
  // The third total is rounded: 0.25 × 1234567.89 = 308641.9725, sent as 308641.97. The first item
  // name has 50 characters; wrapped alone it would leave a 10-character tail, and the list of odd
  // lines below has no such piece.
  std::string j = JournalOf(R"({
    "cashier": "Марко Петровић Његош",
    "payment": [{"amount": 123456789.01, "paymentType": 9}],
    "items": [
      {"name": "Производ са веома дугачким називом од педесет знак", "quantity": 1000, "labels": ["Ђ"], "unitPrice": 1, "totalAmount": 1000},
      {"name": "Скупи артикал", "quantity": 1, "labels": ["Ђ"], "unitPrice": 12345678.91, "totalAmount": 12345678.91},
      {"name": "Артикал број три", "quantity": 0.25, "labels": ["Е"], "unitPrice": 1234567.89, "totalAmount": 308641.97}
    ]
  })", snap);
  ExpectGolden("long_names", j);
  // Only the tails of the wrapped rows are short.
  EXPECT_EQ(OddLines(j), (std::vector<std::string>{"д", "234"}));
}

TEST(Journal, OptionalRows) {
  // No cashier, buyer, cost center, POS number or issue time: none of those
  // rows; referent fields on a normal sale print nothing.
  std::string j = JournalOf(R"({
    "referentDocumentNumber": "ABCD1234-ABCD1234-17",
    "referentDocumentDT": "2024-03-01T09:15:00Z",
    "payment": [{"amount": 131.05, "paymentType": "Cash"}],
    "items": [{"name": "Чоколада", "quantity": 1, "labels": ["Ђ"], "unitPrice": 131.05, "totalAmount": 131.05}]
  })");
  for (const char* label : {"Касир:", "ИД купца:", "Опционо поље купца:", "ЕСИР број:", "ЕСИР време:", "Реф. број:",
                            "Реф. време:", "Повраћај:"}) {
    EXPECT_EQ(j.find(label), std::string::npos) << label;
  }
  std::vector<std::string> lines = Lines(j);
  // Fatal, since the indexing below would run past the end of a shorter journal.
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[5].substr(0, lines[5].find(' ')), "Општина:");
  // Directly after the "Општина:" row: an omitted row leaves no blank line behind. The body names
  // neither type, and the heading is that of a normal sale.
  EXPECT_EQ(lines[6], journal::CenteredType(InvoiceType::Normal, TransactionType::Sale));
}

TEST(JournalLayout, RowEven) {
  struct Case {
    std::string label, value, want;
  };
  // 20 characters but 32 bytes, as the 12 Cyrillic letters take two each; a width measured in
  // bytes would fail the cases below.
  const std::string l20 = "Бројач рачуна:123456", v19(19, 'v'), v20(20, 'v');
  const Case cases[] = {
      {"ПИБ:", "123456789", "ПИБ:" + std::string(27, ' ') + "123456789"},
      {l20, v19, l20 + " " + v19},                                  // 39 together: one space
      {l20, v20, l20 + " " + v20.substr(0, 19) + "\nv"},            // 40 together: wrapped
      {"", "", std::string(40, ' ')},
      {l20, std::string(99, 'v'), l20 + " " + std::string(19, 'v') + "\n" + std::string(40, 'v') + "\n" +
                                       std::string(40, 'v')},       // 120: three full lines
      {l20, std::string(60, 'v'), l20 + " " + std::string(19, 'v') + "\n" + std::string(40, 'v') + "\nv"},  // 81
  };
  for (const auto& c : cases) EXPECT_EQ(journal::RowEven(c.label, c.value), c.want) << c.label << "|" << c.value;
}

TEST(JournalLayout, FixedWidths) {
  EXPECT_EQ(journal::Wrap(""), "");
  // An exactly full line gets no line feed; one more character, as in the next check, brings it
  // in.
  EXPECT_EQ(journal::Wrap(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(journal::Wrap(std::string(41, 'a')), std::string(40, 'a') + "\na");
  EXPECT_EQ(journal::PadRight("Артикли"), "Артикли" + std::string(33, ' '));
  EXPECT_EQ(journal::PadRight(std::string(20, 'x') + std::string(25, 'y')), std::string(20, 'x') + std::string(20, 'y'));
  EXPECT_EQ(journal::CenterFill("ab", U'-'), std::string(19, '-') + "ab" + std::string(19, '-'));
  // The surplus is 37: 19 before the text and 18 after.
  EXPECT_EQ(journal::CenterFill("abc", U'*'), std::string(19, '*') + "abc" + std::string(18, '*'));
  EXPECT_EQ(journal::CenterFill("ОВО НИЈЕ ФИСКАЛНИ РАЧУН", U' '),
            std::string(9, ' ') + "ОВО НИЈЕ ФИСКАЛНИ РАЧУН" + std::string(8, ' '));
  EXPECT_EQ(journal::CenterFill(std::string(45, 'z'), U'-'), std::string(40, 'z'));
  // Four columns of 10. The 8 spaces after "Назив" are 5 that fill its column and 3 that centre
  // "Цена" in the next.
  EXPECT_EQ(journal::Distribute({"Назив", "Цена", "Кол.", "Укупно"}, 40),
            "Назив" + std::string(8, ' ') + "Цена" + std::string(6, ' ') + "Кол." + std::string(7, ' ') + "Укупно");
  // Three columns of 10: the first cell loses "12", and "a" gets 4 spaces before and 5 after, the
  // opposite of CenterFill's odd surplus.
  EXPECT_EQ(journal::Distribute({"123456789012", "a", "bb"}, 30),
            "1234567890" + std::string(4, ' ') + "a" + std::string(5, ' ') + std::string(8, ' ') + "bb");
  EXPECT_EQ(journal::CenteredType(InvoiceType::Normal, TransactionType::Sale),
            std::string(13, '-') + "ПРОМЕТ ПРОДАЈА" + std::string(13, '-'));
  EXPECT_EQ(journal::CenteredType(InvoiceType::Normal, TransactionType::Refund),
            std::string(11, '-') + "ПРОМЕТ РЕФУНДАЦИЈА" + std::string(11, '-'));
  // Values without a name print as empty words, leaving the single space between them; the other
  // 39 places split 20 and 19.
  EXPECT_EQ(journal::CenteredType(static_cast<InvoiceType>(9), static_cast<TransactionType>(9)),
            std::string(20, '-') + " " + std::string(19, '-'));
}

TEST(JournalLayout, QuantityString) {
  struct Case {
    int64_t thousandths;
    std::string want;
  };
  // Only a whole ",000" is dropped, so 1500 keeps its trailing zeros as "1,500". Thousands get no
  // separator: 1000000 thousandths print as "1000".
  for (const Case& c : {Case{1000, "1"}, Case{2000, "2"}, Case{1500, "1,500"}, Case{250, "0,250"}, Case{1000000, "1000"},
                       Case{1, "0,001"}}) {
    EXPECT_EQ(journal::QuantityString(tax::Quantity{c.thousandths}), c.want);
  }
}

TEST(JournalLayout, InvalidUTF8CountsOneCharacterPerByte) {
  std::string bad = "a\xff";
  // U+FFFD takes three bytes yet counts as one character, so two characters are followed by 38
  // spaces.
  EXPECT_EQ(journal::PadRight(bad), "a\xEF\xBF\xBD" + std::string(38, ' '));
}

}  // namespace
}  // namespace mizo::fiscalization
