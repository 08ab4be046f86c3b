/*
 * Supplies two fixed tables of detection rules for Japanese text, each row tying a UTF-32 regular
 * expression to a name, a label, a score and a Japanese description. A row may also name a check
 * function; in the first table only #65 and #115 do, in the second every row does, because there
 * the shape of a number alone rarely settles what it is. The first table spells its patterns out
 * whole, apart from #115, whose pattern comes from a function, while the second joins them from
 * small shared fragments. Each table is built on the first call of its function and afterwards
 * only read, so callers share one constant copy.
 */
#include "base_patterns.h"

#include "person_role_rules.h"

namespace mireval {

// Patterns are written as raw literals character for character; the blank is
// U+0020 and the wide blank U+3000. Rows #1-#5, #49-#53 and #65-#103 are the
// contact, identifier, money and date rules; the others are the person,
// company, address, party-label and signature-block rules.
const std::vector<RulePattern>& BASE_PATTERNS() {
    // Labels in most marker rows sit in a lookbehind, so they are required but stay out of the
    // match. Each lookbehind here has one fixed width, which is why a marker needs several rows:
    // in "FAX:03-1234-5678" the character before the 0 is the colon and fax_eng_compact fits, in
    // "FAX: 03-1234-5678" it is a blank after a colon and only fax_eng_padded fits, and two blanks
    // need fax_eng_double_space. The date markers are split into three, four and five character
    // rows in the same way, so a new marker belongs in the row of its own length or in a new one.
    static const std::vector<RulePattern> rows = {
        // #1
        {"email_regex", "EMAIL", UR"re((?<![A-Za-z0-9._%+\-])([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})(?![A-Za-z0-9\-]|\.[A-Za-z0-9]))re", 0.99, R"d(標準的なメールアドレス形式 (RFC 5322 サブセット))d"},
        // #2
        {"phone_regex", "PHONE", UR"re((?<!\d)(0\d{1,4}(?:[ 　]*[\-ー－‐−][ 　]*|[ 　]+|)\d{1,4}(?:[ 　]*[\-ー－‐−][ 　]*|[ 　]+|)\d{3,4})(?!\d))re", 0.85, R"d(国内固定/携帯電話番号 (0XX-XXXX-XXXX 形式、 OCR 風空白混入対応 Step F-6))d"},
        // #3
        {"jp_postal", "ID", UR"re((?<!\d)(\d{3}[-ー]?\d{4})(?!\d))re", 0.95, R"d(日本の郵便番号 (NNN-NNNN))d"},
        // #4
        {"compact_id", "ID", UR"re((?<![A-Za-z0-9])([A-Z]{1,3}\d{2,6})(?![A-Za-z0-9]))re", 0.8, R"d(短い英大文字+数字の管理ID (例: S001, AB1234))d"},
        // #5
        {"hyphenated_id", "ID", UR"re((?<![A-Za-z0-9])([A-Z]{2,10}-\d{2,4}(?:-[A-Z0-9]{1,6}){1,6})(?![A-Za-z0-9]))re", 0.85, R"d(ハイフン区切りの管理番号 (例: PRIV-2025-Q3-102))d"},
        // #6
        {"jp_name_line_with_space", "PERSON", UR"re((?m)^[\t 　]*[一-龥]{1,4}[\t  　]+[一-龥]{1,4}[\t 　]*$)re", 0.86, R"d(行単独の「姓<空白>名」形式 (帳票・署名欄頻出))d"},
        // #7
        {"tanto_single_surname", "PERSON", UR"re((?<=担当[:：])[一-龥]{2,6})re", 0.82, R"d(「担当:」マーカー直後の漢字氏名 (Step F-3 で 2-6 字に拡張))d"},
        // #8
        {"tanto_single_surname_paren", "PERSON", UR"re((?<=\(担当[:：])[一-龥]{2,6}(?=\)))re", 0.8, R"d(「(担当:XX)」括弧内の漢字氏名 (Step F-3 で 2-6 字に拡張))d"},
        // #9
        {"tanto_single_surname_fwparen", "PERSON", UR"re((?<=（担当[:：])[一-龥]{2,6}(?=）))re", 0.8, R"d(「(担当:XX)」全角括弧内の漢字氏名 (Step F-3 で 2-6 字に拡張))d"},
        // #10
        {"tanto_space_surname", "PERSON", UR"re((?<=担当[ 　])[一-龥]{2,6})re", 0.78, R"d(「担当 」(空白) マーカー直後の漢字氏名 (Step F-3))d"},
        // #11
        {"tanto_colon_space_surname", "PERSON", UR"re((?<=担当[:：][ 　])[一-龥]{2,6})re", 0.82, R"d(「担当: 」マーカー (コロン+空白) 直後の漢字氏名 (Step F-3))d"},
        // #12
        {"madoguchi_colon_surname", "PERSON", UR"re((?<=窓口[:：])[一-龥]{2,6})re", 0.8, R"d(「窓口:」マーカー直後の漢字氏名 (Step F-3))d"},
        // #13
        {"madoguchi_space_surname", "PERSON", UR"re((?<=窓口[ 　])[一-龥]{2,6})re", 0.78, R"d(「窓口 」(空白) マーカー直後の漢字氏名 (Step F-3))d"},
        // #14
        {"madoguchi_colon_space_surname", "PERSON", UR"re((?<=窓口[:：][ 　])[一-龥]{2,6})re", 0.8, R"d(「窓口: 」マーカー (コロン+空白) 直後の漢字氏名 (Step F-3))d"},
        // #15
        {"renrakusaki_colon_surname", "PERSON", UR"re((?<=連絡先[:：])[一-龥]{2,6})re", 0.78, R"d(「連絡先:」マーカー直後の漢字氏名 (Step F-3))d"},
        // #16
        {"renrakusaki_space_surname", "PERSON", UR"re((?<=連絡先[ 　])[一-龥]{2,6})re", 0.76, R"d(「連絡先 」(空白) マーカー直後の漢字氏名 (Step F-3))d"},
        // #17
        {"renrakusaki_colon_space_surname", "PERSON", UR"re((?<=連絡先[:：][ 　])[一-龥]{2,6})re", 0.78, R"d(「連絡先: 」マーカー (コロン+空白) 直後の漢字氏名 (Step F-3))d"},
        // #18
        {"person_after_dept_space_3plus", "PERSON", UR"re((?<=[一-龥]{2}部[ 　])[一-龥]{2,6})re", 0.74, R"d(3字以上の部署名+空白 直後の漢字氏名 (Step F-3 社内メモ対応))d"},
        // #19
        {"person_after_section_space_3plus", "PERSON", UR"re((?<=[一-龥]{2}課[ 　])[一-龥]{2,6})re", 0.74, R"d(3字以上の課名+空白 直後の漢字氏名 (Step F-3 社内メモ対応))d"},
        // #20
        {"person_after_office_space_3plus", "PERSON", UR"re((?<=[一-龥]{2}室[ 　])[一-龥]{2,6})re", 0.74, R"d(3字以上の室名+空白 直後の漢字氏名 (Step F-3 社内メモ対応))d"},
        // #21
        {"person_after_daihyo_torishimariyaku_space", "PERSON", UR"re((?<=代表取締役[ 　])[一-龥]{2,6})re", 0.78, R"d(代表取締役 + 空白 直後の漢字氏名 (Step F-5))d"},
        // #22
        {"person_after_daihyo_shain_space", "PERSON", UR"re((?<=代表社員[ 　])[一-龥]{2,6})re", 0.78, R"d(代表社員 + 空白 直後の漢字氏名 (Step F-5))d"},
        // #23
        {"person_after_daihyo_riji_space", "PERSON", UR"re((?<=代表理事[ 　])[一-龥]{2,6})re", 0.78, R"d(代表理事 + 空白 直後の漢字氏名 (Step F-5))d"},
        // #24
        {"person_after_bucho_multispace", "PERSON", UR"re((?<=部長)[ 　]+[一-龥]{2,6})re", 0.74, R"d(部長 + 1+ 空白 + 氏名 (Step F-6 OCR/multispace 対応))d"},
        // #25
        {"person_after_kacho_multispace", "PERSON", UR"re((?<=課長)[ 　]+[一-龥]{2,6})re", 0.74, R"d(課長 + 1+ 空白 + 氏名 (Step F-6))d"},
        // #26
        {"person_after_shitsucho_multispace", "PERSON", UR"re((?<=室長)[ 　]+[一-龥]{2,6})re", 0.74, R"d(室長 + 1+ 空白 + 氏名 (Step F-6))d"},
        // #27
        {"person_after_kakaricho_multispace", "PERSON", UR"re((?<=係長)[ 　]+[一-龥]{2,6})re", 0.72, R"d(係長 + 1+ 空白 + 氏名 (Step F-6))d"},
        // #28
        {"person_after_shunin_multispace", "PERSON", UR"re((?<=主任)[ 　]+[一-龥]{2,6})re", 0.72, R"d(主任 + 1+ 空白 + 氏名 (Step F-6))d"},
        // #29
        {"person_after_honbucho_multispace", "PERSON", UR"re((?<=本部長)[ 　]+[一-龥]{2,6})re", 0.74, R"d(本部長 + 1+ 空白 + 氏名 (Step F-6))d"},
        // #30
        {"person_after_daihyo_torishimariyaku_multispace", "PERSON", UR"re((?<=代表取締役)[ 　]+[一-龥]{2,6})re", 0.78, R"d(代表取締役 + 1+ 空白 + 氏名 (Step F-6 multispace 対応))d"},
        // #31
        {"person_after_daihyo_shain_multispace", "PERSON", UR"re((?<=代表社員)[ 　]+[一-龥]{2,6})re", 0.78, R"d(代表社員 + 1+ 空白 + 氏名 (Step F-6 multispace 対応))d"},
        // #32
        {"person_after_shimei_space", "PERSON", UR"re((?<=氏名)[ 　]+[一-龥]{2,6})re", 0.76, R"d(氏名 + 空白 + 氏名 (Step F-6 押印欄))d"},
        // #33
        {"person_after_shimei_colon", "PERSON", UR"re((?<=氏名[:：])[ 　]*[一-龥]{2,6})re", 0.78, R"d(氏名: + 0+ 空白 + 氏名 (Step F-6 押印欄))d"},
        // #34
        {"person_after_tachiainin_space", "PERSON", UR"re((?<=立会人)[ 　]+[一-龥]{2,6})re", 0.76, R"d(立会人 + 空白 + 氏名 (Step F-6))d"},
        // #35
        {"person_after_tachiainin_colon", "PERSON", UR"re((?<=立会人[:：])[ 　]*[一-龥]{2,6})re", 0.78, R"d(立会人: + 0+ 空白 + 氏名 (Step F-6))d"},
        // #36
        {"person_after_kimei_oin_space", "PERSON", UR"re((?<=記名押印)[ 　]+[一-龥]{2,6})re", 0.76, R"d(記名押印 + 空白 + 氏名 (Step F-6))d"},
        // #37
        {"person_after_shomei_space", "PERSON", UR"re((?<=署名)[ 　]+[一-龥]{2,6})re", 0.74, R"d(署名 + 空白 + 氏名 (Step F-6))d"},
        // #38
        {"person_after_dairinin_bengoshi", "PERSON", UR"re((?<=代理人弁護士)[ 　]+[一-龥]{2,7})re", 0.78, R"d(代理人弁護士 + 空白 + 氏名 (Step F-6 弁護士サフィックス対応、 {2,7}))d"},
        // #39
        {"person_in_table_cell", "PERSON", UR"re((?<=｜)[ 　]*[一-龥]{2,6}(?=[ 　]*[｜\n]))re", 0.72, R"d(表組セル ｜...｜ 内の氏名 (Step F-6 table cell 対応))d"},
        // #40
        {"person_after_toukatsu_space", "PERSON", UR"re((?<=[一-龥]{2}統括)[ 　]+[一-龥]{2,6})re", 0.74, R"d(統括サフィックス (法務統括等) + 空白 + 氏名 (Step F-6))d"},
        // #41
        {"person_after_role3_loose", "PERSON", UR"re((?<=(?:委託者|受託者|委任者|受任者|賃貸人|賃借人|保証人|担当者|代表者|責任者|発注者|受注者|出資者|運営者))[ 　]*[:：][ 　]*[一-龥]{2,6})re", 0.76, R"d(ROLE3 + 多重空白 + コロン + 多重空白 + 氏名 (Step F-6))d"},
        // #42
        {"person_after_role3_multispace", "PERSON", UR"re((?<=(?:委託者|受託者|委任者|受任者|賃貸人|賃借人|保証人|担当者|代表者|責任者|発注者|受注者|出資者|運営者))[ 　]+[一-龥]{2,6})re", 0.76, R"d(ROLE3 + 1+ 空白 + 氏名 (Step F-6 multispace 対応))d"},
        // #43
        {"person_after_tanto2_loose", "PERSON", UR"re((?<=(?:担当|窓口))[ 　]*[:：][ 　]*[一-龥]{2,6})re", 0.74, R"d(担当 / 窓口 + 多重空白 + コロン + 多重空白 + 氏名 (Step F-6))d"},
        // #44
        {"person_after_tanto2_multispace", "PERSON", UR"re((?<=(?:担当|窓口))[ 　]+[一-龥]{2,6})re", 0.74, R"d(担当 / 窓口 + 1+ 空白 + 氏名 (Step F-6 multispace 対応))d"},
        // #45
        {"person_after_renrakusaki_loose", "PERSON", UR"re((?<=連絡先)[ 　]*[:：][ 　]*[一-龥]{2,6})re", 0.74, R"d(連絡先 + 多重空白 + コロン + 多重空白 + 氏名 (Step F-6))d"},
        // #46
        {"person_after_renrakusaki_multispace", "PERSON", UR"re((?<=連絡先)[ 　]+[一-龥]{2,6})re", 0.74, R"d(連絡先 + 1+ 空白 + 氏名 (Step F-6 multispace 対応))d"},
        // #47
        {"person_after_daihyo_torishimariyaku_loose", "PERSON", UR"re((?<=代表取締役)[ 　]*[:：][ 　]*[一-龥]{2,6})re", 0.78, R"d(代表取締役 + 多重空白 + コロン + 多重空白 + 氏名 (Step F-6))d"},
        // #48
        {"person_after_daihyo_shain_loose", "PERSON", UR"re((?<=代表社員)[ 　]*[:：][ 　]*[一-龥]{2,6})re", 0.78, R"d(代表社員 + 多重空白 + コロン + 多重空白 + 氏名 (Step F-6))d"},
        // #49
        {"age_after_colon", "ID", UR"re((?<=年齢[:：])\d{1,3})re", 0.75, R"d(「年齢:」マーカー直後の数値 (帳票形式))d"},
        // #50
        {"age_standalone_line_before_gender", "ID", UR"re((?m)(?<=\n)\d{1,3}(?=\n(?:男|女)\n))re", 0.78, R"d(氏名・年齢・性別が縦並びの帳票で年齢行を捕捉)d"},
        // #51
        {"money_amount", "MONEY", UR"re((?:(?:[¥￥]\s*(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?)|(?:(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?\s*(?:円|万円|千円|百万円))))re", 0.85, R"d(日本円の金額表現 (¥/￥プレフィクスまたは円/万円/千円/百万円サフィックス))d"},
        // #52
        {"ymd", "DATE", UR"re(\d{4}[\/\.\-年]\s*\d{1,2}[\/\.\-月]\s*\d{1,2}\s*(日)?)re", 0.8, R"d(西暦 YYYY/MM/DD または YYYY年MM月DD日)d"},
        // #53
        {"wareki", "DATE", UR"re((令和|平成|昭和|R|H|S)\s*(\d{1,2}|元)\s*年)re", 0.75, R"d(和暦の年表記 (令和/平成/昭和 + 元/数字 + 年))d"},
        // #54
        {"addr_hint", "ADDRESS", UR"re(([一-龥]{1,3}[都道府県][^\n。、；;]{1,30}?[市区町村區][^\n。、；;]{0,40}))re", 0.55, R"d(都道府県+市区町村+α の粗いヒント (低スコア・後段の住所粒度ルールで補正、F-4 で句読点境界厳格化、F-8 で 區 追加))d"},
        // #55
        {"addr_hint_linebreak1", "ADDRESS", UR"re(([一-龥]{1,3}[都道府県][^\n。、；;]{0,30}?\n[ 　\t]*[一-龥ぁ-んァ-ヶー]{0,15}?[市区町村區][^\n。、；;]{0,40}))re", 0.5, R"d(prefecture改行+市区町村 形式の addr_hint (Step F-6 OCR 改行 1 段対応、F-8 で 區 追加))d"},
        // #56
        {"addr_hint_linebreak2", "ADDRESS", UR"re(([一-龥]{1,3}[都道府県][^\n。、；;]{0,30}?\n[ 　\t]*[一-龥ぁ-んァ-ヶー]{0,15}?[市区町村區][^\n。、；;]{0,30}?\n[ 　\t]*[一-龥ぁ-んァ-ヶー\d０-９][^\n。、；;]{0,40}))re", 0.45, R"d(prefecture+改行+市区町村+改行+番地 形式 (Step F-8 OCR 改行 2 段対応))d"},
        // #57
        {"kabushiki_1", "COMPANY", UR"re((株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社)[ 　\t]*[^\s（）()「」『』【】［］\n。、；;]{1,30})re", 0.7, R"d(法人格プレフィクス (株式会社/有限会社/合同会社/合資会社/合名会社、 F-8 で 會社 対応) + 社名本体 (F-9.5 で括弧・句読点 / 改行を char class から除外))d"},
        // #58
        {"kabushiki_2", "COMPANY", UR"re([^\s（）()「」『』【】［］\n。、；;]{1,30}[ 　\t]*(株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社))re", 0.7, R"d(社名本体 + 法人格サフィックス (F-8 で 會社 対応、 F-9.5 で括弧・句読点 / 改行を char class から除外))d"},
        // #59
        {"abbr", "COMPANY", UR"re((（株）|\(株\))[ 　\t]*[^\s（）()「」『』【】［］\n。、；;]{1,30})re", 0.65, R"d(株式会社の略記 (株) / （株） + 社名 (F-9.5 で char class 厳格化))d"},
        // #60
        {"party_def_company_kabushiki", "COMPANY", UR"re([^\s（）()「」『』【】［］\n。、；;]{1,30}(?:株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社)(?=（以下「[甲乙丙丁委受売買賃保発運出担代]{1,4}(?:[人者主])?」という[。．]?）))re", 0.92, R"d(当事者定義 「<社名>+株式会社+（以下「甲/乙/...」という。）」 の社名本体 (Step F-9.5))d"},
        // #61
        {"party_def_company_kabushiki_prefix", "COMPANY", UR"re((?:株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社)[^\s（）()「」『』【】［］\n。、；;]{1,30}(?=（以下「[甲乙丙丁委受売買賃保発運出担代]{1,4}(?:[人者主])?」という[。．]?）))re", 0.92, R"d(当事者定義 「株式会社+<社名>+（以下「甲/乙/...」という。）」 の社名本体 (Step F-9.5))d"},
        // #62
        {"party_label_company", "COMPANY", UR"re((?<=[甲乙丙丁][:：])[^\s（）()「」『』【】［］\n。、；;]{1,30}(?:株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社))re", 0.9, R"d(PARTIES ラベル (甲乙丙丁) + コロン直後の社名 (Step F-9.5))d"},
        // #63
        {"party_label_company_kabushiki_prefix", "COMPANY", UR"re((?<=[甲乙丙丁][:：])(?:株式[会會]社|有限[会會]社|合同[会會]社|合資[会會]社|合名[会會]社)[^\s（）()「」『』【】［］\n。、；;]{1,30})re", 0.9, R"d(PARTIES ラベル + コロン直後の 株式会社+社名 (Step F-9.5))d"},
        // #64
        {"parties", "PARTIES", UR"re((?<!\w)(甲|乙|丙|丁)(?!\w))re", 0.99, R"d(契約当事者ラベル (甲乙丙丁) — allowlist 扱いされ通常はマスクしない)d"},
        // #65
        {"corporate_number", "CORPORATE_NUMBER", UR"re((?<!\d)(?<!T)\d{13}(?!\d))re", 0.9, R"d(日本の法人番号 (13桁。先頭 T を除外しインボイス番号と分離))d", check_corporate_number},
        // #66
        {"corporate_number_with_spaces", "CORPORATE_NUMBER", UR"re((?<=法人番号[:： 　])(?<!T)\d(?:[ 　]*\d){12}(?![\d]))re", 0.88, R"d(法人番号マーカー + 空白混入 13 桁 (Step F-6 OCR 対応))d"},
        // #67
        {"corporate_number_with_spaces_padded", "CORPORATE_NUMBER", UR"re((?<=法人番号[:：][ 　])(?<!T)\d(?:[ 　]*\d){12}(?![\d]))re", 0.88, R"d(法人番号: + 空白後の空白混入 13 桁 (Step F-6 OCR 対応))d"},
        // #68
        {"invoice_number", "INVOICE_NUMBER", UR"re((?<![A-Za-z0-9])T\d{13}(?![A-Za-z0-9]))re", 0.99, R"d(適格請求書発行事業者登録番号 (T + 13桁))d"},
        // #69
        {"invoice_number_with_spaces", "INVOICE_NUMBER", UR"re((?<=登録番号[:： 　])T[ 　]*\d(?:[ 　]*\d){12}(?![A-Za-z0-9]))re", 0.95, R"d(登録番号: + 空白混入 T+13 桁 (Step F-6 OCR 対応))d"},
        // #70
        {"invoice_number_with_spaces_padded", "INVOICE_NUMBER", UR"re((?<=登録番号[:：][ 　])T[ 　]*\d(?:[ 　]*\d){12}(?![A-Za-z0-9]))re", 0.95, R"d(登録番号: + 空白後の T+13 桁 (Step F-6 OCR 対応))d"},
        // #71
        {"url_http", "URL", UR"re(https?://[^\s「」『』（）()<>\"'。、，]+(?<![.,;:!?]))re", 0.95, R"d(HTTP/HTTPS URL (空白・日本語括弧・閉じ括弧・句読点で停止、末尾の半角文末記号は除外))d"},
        // #72
        {"fax_eng_compact", "FAX", UR"re((?<=(?:FAX|fax|ＦＡＸ)[:： 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.92, R"d(FAX/fax/ＦＡＸ マーカー + 区切り 1 文字直後の電話番号体)d"},
        // #73
        {"fax_eng_padded", "FAX", UR"re((?<=(?:FAX|fax|ＦＡＸ)[:：][ 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.92, R"d(FAX/fax/ＦＡＸ + コロン + 空白後の電話番号体)d"},
        // #74
        {"fax_jp_compact", "FAX", UR"re((?<=ファックス[:： 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.92, R"d(ファックス マーカー + 区切り 1 文字直後の電話番号体)d"},
        // #75
        {"fax_jp_padded", "FAX", UR"re((?<=ファックス[:：][ 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.92, R"d(ファックス + コロン + 空白後の電話番号体)d"},
        // #76
        {"fax_eng_double_space", "FAX", UR"re((?<=(?:FAX|fax|ＦＡＸ)[ 　][ 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.9, R"d(FAX/fax/ＦＡＸ + 2 空白後の電話番号体 (Step F-8 OCR 風))d"},
        // #77
        {"fax_jp_double_space", "FAX", UR"re((?<=ファックス[ 　][ 　])0\d{1,4}[-ー]?\d{1,4}[-ー]?\d{3,4})re", 0.9, R"d(ファックス + 2 空白後の電話番号体 (Step F-8 OCR 風))d"},
        // #78
        {"contract_id_4ch_compact", "CONTRACT_ID", UR"re((?<=(?:契約番[号號]|案件番[号號]|見積番[号號]|注文番[号號]|発注番[号號]|管理番[号號])[:： 　])[A-Za-z0-9][A-Za-z0-9_-]{2,29})re", 0.88, R"d(契約番号系マーカー直後の英数ID (区切り 1 文字、 F-8 で 號 対応))d"},
        // #79
        {"contract_id_4ch_padded", "CONTRACT_ID", UR"re((?<=(?:契約番[号號]|案件番[号號]|見積番[号號]|注文番[号號]|発注番[号號]|管理番[号號])[:：][ 　])[A-Za-z0-9][A-Za-z0-9_-]{2,29})re", 0.88, R"d(契約番号系マーカー + コロン + 空白後の英数ID (F-8 で 號 対応))d"},
        // #80
        {"contract_id_anken_no_compact", "CONTRACT_ID", UR"re((?<=案件No[:： 　.])[A-Za-z0-9][A-Za-z0-9_-]{2,29})re", 0.88, R"d(案件No / 案件No. 直後の英数ID (区切り 1 文字))d"},
        // #81
        {"contract_id_anken_no_padded", "CONTRACT_ID", UR"re((?<=案件No[:.][ 　])[A-Za-z0-9][A-Za-z0-9_-]{2,29})re", 0.88, R"d(案件No[:.]+空白 後の英数ID)d"},
        // #82
        {"bank_account_type_compact", "BANK_ACCOUNT", UR"re((?<=(?:普通|当座|貯蓄)[ 　:：])\d{7}(?!\d))re", 0.88, R"d(口座種別 (普通/当座/貯蓄) + 区切り 1 文字 + 7 桁の口座番号)d"},
        // #83
        {"bank_account_type_padded", "BANK_ACCOUNT", UR"re((?<=(?:普通|当座|貯蓄)[:：][ 　])\d{7}(?!\d))re", 0.88, R"d(口座種別 + コロン + 空白後の 7 桁)d"},
        // #84
        {"bank_account_label_compact", "BANK_ACCOUNT", UR"re((?<=口座番号[:： 　])\d{7}(?!\d))re", 0.88, R"d(「口座番号」マーカー直後の 7 桁)d"},
        // #85
        {"bank_account_label_padded", "BANK_ACCOUNT", UR"re((?<=口座番号[:：][ 　])\d{7}(?!\d))re", 0.88, R"d(「口座番号:」+空白後の 7 桁)d"},
        // #86
        {"bank_account_type_with_spaces", "BANK_ACCOUNT", UR"re((?<=(?:普通|当座|貯蓄)[ 　:：])\d(?:[ 　]*\d){6}(?!\d))re", 0.86, R"d(口座種別 + 空白混入 7 桁 (Step F-6 OCR 対応))d"},
        // #87
        {"bank_account_label_with_spaces", "BANK_ACCOUNT", UR"re((?<=口座番号[:： 　])\d(?:[ 　]*\d){6}(?!\d))re", 0.86, R"d(口座番号 + 空白混入 7 桁 (Step F-6 OCR 対応))d"},
        // #88
        {"period_date_compact", "PERIOD_DATE", UR"re((?<=(?:契約期間|有効期間|委託期間|業務期間|賃貸期間|委任期間)[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?\s*(?:から|〜|～|-|—|to)\s*\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?(?:まで)?)re", 0.85, R"d(契約期間/有効期間/委託期間 等の開始日〜終了日ペア)d"},
        // #89
        {"period_date_padded", "PERIOD_DATE", UR"re((?<=(?:契約期間|有効期間|委託期間|業務期間|賃貸期間|委任期間)[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?\s*(?:から|〜|～|-|—|to)\s*\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?(?:まで)?)re", 0.85, R"d(期間マーカー + コロン + 空白後の開始日〜終了日ペア)d"},
        // #90
        {"renewal_date_kosin_hi", "RENEWAL_DATE", UR"re((?<=更新日[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「更新日」 + 区切り 1 文字直後の単一日付)d"},
        // #91
        {"renewal_date_kosin_hi_padded", "RENEWAL_DATE", UR"re((?<=更新日[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「更新日:」 + 空白後の単一日付)d"},
        // #92
        {"renewal_date_jikai", "RENEWAL_DATE", UR"re((?<=次回更新[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「次回更新」 + 区切り 1 文字直後の単一日付)d"},
        // #93
        {"renewal_date_jikai_padded", "RENEWAL_DATE", UR"re((?<=次回更新[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「次回更新:」 + 空白後の単一日付)d"},
        // #94
        {"renewal_date_jiki", "RENEWAL_DATE", UR"re((?<=更新時期[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「更新時期」 + 区切り 1 文字直後の単一日付)d"},
        // #95
        {"renewal_date_jiki_padded", "RENEWAL_DATE", UR"re((?<=更新時期[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(「更新時期:」 + 空白後の単一日付)d"},
        // #96
        {"contract_date_3char", "RENEWAL_DATE", UR"re((?<=(?:締結日|開始日|終了日|満了日)[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(締結日/開始日/終了日/満了日 + 区切り 1 文字直後の日付 (Step F-4))d"},
        // #97
        {"contract_date_3char_padded", "RENEWAL_DATE", UR"re((?<=(?:締結日|開始日|終了日|満了日)[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(締結日/開始日/終了日/満了日 + コロン + 空白後の日付 (Step F-4))d"},
        // #98
        {"contract_deadline_4char", "RENEWAL_DATE", UR"re((?<=(?:通知期限|支払期日|検収期限|納入期限|納品期限)[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(通知期限/支払期日/検収期限/納入期限/納品期限 + 区切り 1 文字直後の日付 (Step F-4))d"},
        // #99
        {"contract_deadline_4char_padded", "RENEWAL_DATE", UR"re((?<=(?:通知期限|支払期日|検収期限|納入期限|納品期限)[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(通知期限/支払期日/検収期限/納入期限/納品期限 + コロン + 空白後の日付 (Step F-4))d"},
        // #100
        {"contract_effective_date", "RENEWAL_DATE", UR"re((?<=効力発生日[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(効力発生日 + 区切り 1 文字直後の日付 (Step F-4))d"},
        // #101
        {"contract_effective_date_padded", "RENEWAL_DATE", UR"re((?<=効力発生日[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(効力発生日 + コロン + 空白後の日付 (Step F-4))d"},
        // #102
        {"contract_date_5char", "RENEWAL_DATE", UR"re((?<=(?:契約締結日|契約開始日|契約終了日|契約満了日)[:： 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(契約締結日/契約開始日/契約終了日/契約満了日 + 区切り 1 文字直後の日付 (Step F-4))d"},
        // #103
        {"contract_date_5char_padded", "RENEWAL_DATE", UR"re((?<=(?:契約締結日|契約開始日|契約終了日|契約満了日)[:：][ 　])\d{4}[年/.\-]\d{1,2}[月/.\-]\d{1,2}日?)re", 0.85, R"d(契約締結日/契約開始日/契約終了日/契約満了日 + コロン + 空白後の日付 (Step F-4))d"},
        // #104
        {"sign_block_signature", "SIGN_BLOCK", UR"re(署名[:：])re", 0.74, R"d(「署名:」マーカー (review 推奨))d"},
        // #105
        {"sign_block_kimei_oin", "SIGN_BLOCK", UR"re(記名押印[:：])re", 0.76, R"d(「記名押印:」マーカー (review 推奨))d"},
        // #106
        {"sign_block_seal_signature", "SIGN_BLOCK", UR"re(署名(?:捺印|押印)[:：])re", 0.76, R"d(「署名捺印:」/「署名押印:」マーカー (review 推奨))d"},
        // #107
        {"sign_block_name_field", "SIGN_BLOCK", UR"re((?m)^[\t 　]*氏名[:：])re", 0.7, R"d(行頭の「氏名:」フィールド (低 score=review_flag 必須))d"},
        // #108
        {"sign_block_address_field", "SIGN_BLOCK", UR"re((?m)^[\t 　]*住所[:：])re", 0.7, R"d(行頭の「住所:」フィールド (低 score=review_flag 必須))d"},
        // #109
        {"sign_block_representative_field", "SIGN_BLOCK", UR"re((?m)^[\t 　]*代表者[:：])re", 0.7, R"d(行頭の「代表者:」フィールド (PERSON ロール検出と併存))d"},
        // #110
        {"sign_block_stamp_standalone", "SIGN_BLOCK", UR"re((?m)^[\t 　]*印[\t 　]*$)re", 0.72, R"d(行に単独で出現する「印」マーク。「印紙/印鑑/印影」等は前後に文字が続くので除外される。)d"},
        // #111
        {"addr_strict_banchi", "ADDRESS", UR"re([一-龥]{1,4}[都道府県][一-龥ぁ-んァ-ヶー]{1,30}?[市区町村區][一-龥ぁ-んァ-ヶー]{0,30}?\d{1,4}[-－ー]\d{1,4}[-－ー]\d{1,4})re", 0.86, R"d(都道府県 + 市区町村 + 番地 (N-N-N 形式、 F-8 で 區 追加))d"},
        // #112
        {"addr_strict_choume", "ADDRESS", UR"re([一-龥]{1,4}[都道府県][一-龥ぁ-んァ-ヶー]{1,30}?[市区町村區][一-龥ぁ-んァ-ヶー]{0,30}?[一二三四五六七八九十百千〇壱弐参肆伍陸漆捌玖拾陌佰阡仟萬\d]+丁目[\d壱弐参肆伍陸漆捌玖拾陌佰阡仟萬]+番[\d壱弐参肆伍陸漆捌玖拾陌佰阡仟萬]+[号號]?)re", 0.86, R"d(都道府県 + 市区町村 + N丁目M番K号 形式 (F-8 で 區・大字・號 対応))d"},
        // #113
        {"addr_strict_banchi_daiji", "ADDRESS", UR"re([一-龥]{1,4}[都道府県][一-龥ぁ-んァ-ヶー]{1,30}?[市区町村區][一-龥ぁ-んァ-ヶー]{0,30}?[\d壱弐参肆伍陸漆捌玖拾陌佰阡仟萬]+番[\d壱弐参肆伍陸漆捌玖拾陌佰阡仟萬]+[号號])re", 0.84, R"d(都道府県 + 市区町村 + N番M号 形式 (F-8 大字・旧字体対応、 丁目なし))d"},
        // #114
        {"renmei_person", "PERSON", UR"re((?<![一-龥])[一-龥]{2,6}(?:[、,・&][一-龥]{2,6}){1,9}(?![一-龥]))re", 0.8, R"d(連名 PERSON (中黒/読点/カンマ/&で連結された 2-6 字漢字氏名、最大 10 名))d"},
        // #115
        {"person_self_introduction", "PERSON", PERSON_SELF_INTRODUCTION_REGEX(), 0.78, R"d(部署・会社名 + の + 名乗りの氏名 (挨拶の後の「〜です」、「〜と申します」))d", check_self_introduction},

    };
    // The reference stays valid until the program ends, and the vector cannot be changed through
    // it. Rows keep the order of their numbers, so #1 is at index 0 and #115 at index 114. One
    // text can fit several rows: the date in "更新日:2025/04/01" fits ymd at 0.8 and
    // renewal_date_kosin_hi at 0.85, and the score is what sets the narrower rule above the
    // general one. The multispace and loose person rows place their blanks after the lookbehind,
    // so their matches begin with those blanks, or with the colon, and not with the name.
    return rows;
}

// Digits may be ASCII or full-width, groups may be split by a hyphen of any
// width or a blank, as forms are filled in by hand or read back by OCR.
const std::vector<RulePattern>& IDENTIFIER_PATTERNS() {
    // One digit of either width, written as a class because whether \d covers full-width digits
    // depends on the regex engine. Being a single bracket it can take a count directly: D + "{4}"
    // reads as four digits, while a fragment holding alternatives must bring its own group. The
    // digits alone do not tell the kinds apart: "123456789012" fits my_number as 4+4+4 and
    // driver_license_number as 1+11, so those rows lean on their check functions. These
    // function-level statics are initialised in the order they are written, so each fragment must
    // stay above those that use it.
    static const std::u32string D = UR"re([0-9０-９])re";
    // Joins the four-digit groups of my_number: one hyphen with at most one blank on each side, or
    // one or two blanks. It never matches nothing, so the pattern adds "?" after it to accept
    // "123456789012" as well as "1234-5678-9012"; three blanks between groups are too many. The
    // closing lookahead uses it without the "?", so a further separated group of exactly four
    // digits refuses the match: in "1234 5678 9012 3456" a match starting at 1234 fails on "
    // 3456". An empty alternative here would change what that lookahead means.
    static const std::u32string SEP = UR"re((?:[ 　]?[\-－ー‐−][ 　]?|[ 　]{1,2}))re";
    // The looser joint of the phone rows: a hyphen with any number of blanks around it, blanks
    // alone, or nothing. The empty last alternative lets undivided numbers through, so no "?"
    // follows it in the rows. In "０３－１２３４－５６７８" the hyphens fix the groups; in "０３１２３４５６７８" the
    // regex backtracks until the digits after the leading zero split as 4+2+3, which gives the
    // same span though the groups are not the real ones. With this joint phone_fullwidth accepts
    // from 6 digits (1+1+1+3) up to 13 (1+4+4+4), so its pattern alone is a wide net.
    static const std::u32string DASH = UR"re((?:[ 　]*[\-－ー‐−][ 　]*|[ 　]+|))re";
    // An era as its kanji name or as a capital initial in either width, the initial with an
    // optional full stop. The group is needed because DATE_ANY puts more pattern after it; without
    // it the alternatives would split the whole date. In "S.60.4.1" this part takes "S.", and the
    // year, month and day follow with their separators; in "R6.4.1" it takes only "R". The full
    // stop belongs to the initial, so a name such as 昭和 must be followed by the year directly or
    // after blanks.
    static const std::u32string ERA = UR"re((?:明治|大正|昭和|平成|令和|[MTSHRＭＴＳＨＲ][\.．]?))re";
    // A year of an era, a month or a day: one or two digits, or one to three kanji numerals. Three
    // characters are enough for every value up to 99 written with 十, such as 六十三 for 63 or 三十一 for
    // 31. One number is wholly digits or wholly kanji, but the parts of a date may differ, as in
    // "昭和六十年4月1日". Only the form is tested, so 13 also passes as a month here. The first year of
    // an era, 元, is no numeral and has its own alternative in DATE_ANY.
    static const std::u32string N12 = UR"re((?:[0-9０-９]{1,2}|[一二三四五六七八九十〇]{1,3}))re";
    // Exactly one separator of a short date, with no blanks around it. DATE_ANY uses it twice and
    // does not ask for the same sign both times, so "S60.4/1" fits like "S60.4.1". The separated
    // form needs year, month and day, whereas the form with 年 and 月 may stop after the month:
    // "昭和60年4月" is a date to this pattern and "昭和60.4" is not. Western years take four digits in
    // both forms, and a year in four kanji numerals, as in 一九八五年四月一日, is accepted only with 年 and
    // 月.
    static const std::u32string DSEP = UR"re([\.．/／\-－・])re";
    // A date as the catalogue reads one: era, Western or in kanji numerals.
    static const std::u32string DATE_ANY =
        U"(?:" + ERA + U"[ 　]*(?:元|" + N12 + U")[ 　]*(?:年[ 　]*" + N12 + U"[ 　]*月(?:[ 　]*" + N12 +
        U"[ 　]*日)?|" + DSEP + N12 + DSEP + N12 + U")|" + D + U"{4}[ 　]*(?:年[ 　]*" + D + U"{1,2}[ 　]*月(?:[ 　]*" +
        D + U"{1,2}[ 　]*日)?|" + DSEP + D + U"{1,2}" + DSEP + D + U"{1,2})" +
        UR"re(|[一二三四五六七八九〇零]{4}年[一二三四五六七八九十〇]{1,3}月(?:[一二三四五六七八九十〇]{1,3}日)?))re";
    // Keeps a match from starting inside a longer run of digits. It looks one character back and
    // consumes nothing, so it also holds at the start of the text and adds nothing to the span.
    // Together with NOT_DIGIT_AFTER it makes the length exact: in the 13 digits "1234567890123"
    // my_number fails from the 1 because a digit follows the twelfth, and from the 2 because a
    // digit stands before it. Letters do not count here; rows that must not start inside a word or
    // code use NOT_ALNUM_BEFORE.
    static const std::u32string NOT_DIGIT_BEFORE = UR"re((?<![0-9０-９]))re";
    // Closes a number whose count is a range as well as one of fixed length. For "{1,10}" in
    // health_insurance_number a run of 11 digits would otherwise give its first ten; with the
    // guard every shorter try is also followed by a digit, so backtracking finds nothing. In
    // my_number it appears a second time inside the closing lookahead, where it limits the refusal
    // to a next group of exactly four digits: the " 34567" after "1234 5678 9012" has five and
    // does not block the match. A letter may follow directly.
    static const std::u32string NOT_DIGIT_AFTER = UR"re((?![0-9０-９]))re";
    // The left edge for the passport, residence card and credit card rows. Letters count as well
    // as digits, in both widths and both cases, since otherwise "XAB1234567" would yield the
    // passport shape AB1234567 from inside a longer code. Kanji and kana are left out of the class
    // on purpose of the pattern: "旅券番号AB1234567" has no blank after its label and must still fit.
    // A Unicode-aware \b would not do here, because 号 and A are both word characters and there is
    // no boundary between them.
    static const std::u32string NOT_ALNUM_BEFORE = UR"re((?<![A-Za-zＡ-Ｚａ-ｚ0-9０-９]))re";
    // The right edge of the passport and residence card patterns, which share their beginning of
    // two letters and digits. In "AB12345678CD" the passport pattern reads AB1234567, meets the 8
    // and is refused, leaving the text to residence_card_number; without this guard the first nine
    // characters would be reported as a passport number too. The credit card row ends with
    // NOT_DIGIT_AFTER instead, so a letter may follow a card number but not a passport number.
    static const std::u32string NOT_ALNUM_AFTER = UR"re((?![A-Za-zＡ-Ｚａ-ｚ0-9０-９]))re";
    // One capital letter of either width; the class holds no lower-case letters, so "ab1234567" is
    // outside it. The table that follows joins all these fragments once, while it is initialised,
    // and must stay below them. Some of its pieces open a group that a later piece closes, as in
    // driver_license_number, so the parentheses balance only in the joined pattern. Its groups are
    // all non-capturing, and labels such as 生年月日, 記号 or 内線 are part of the match itself, unlike
    // the lookbehind labels of the first table; a row's check function therefore deals with a
    // match that starts at the label.
    static const std::u32string LETTER = UR"re([A-ZＡ-Ｚ])re";
    // clang-format off
    static const std::vector<RulePattern> rows = {
        {"my_number", "MY_NUMBER",
         NOT_DIGIT_BEFORE + D + U"{4}" + SEP + U"?" + D + U"{4}" + SEP + U"?" + D + U"{4}" + NOT_DIGIT_AFTER +
             U"(?!" + SEP + D + U"{4}" + NOT_DIGIT_AFTER + U")",
         0.95, R"d(個人番号 (マイナンバー、12 桁 / 4-4-4。ラベルなしは検査用数字が合うときのみ review))d", check_my_number},
        {"driver_license_number", "DRIVER_LICENSE",
         NOT_DIGIT_BEFORE + D + UR"re((?:[ 　\-－]?)re" + D + U"){11}" + NOT_DIGIT_AFTER,
         0.9, R"d(運転免許証番号 (12 桁、ラベル必須))d", check_driver_license},
        {"passport_number", "PASSPORT",
         NOT_ALNUM_BEFORE + LETTER + U"{2}[ 　]?" + D + U"{7}" + NOT_ALNUM_AFTER,
         0.9, R"d(旅券番号 (英字 2 + 数字 7。ラベルなしは review))d", check_passport},
        {"pension_number", "PENSION_NUMBER",
         NOT_DIGIT_BEFORE + D + UR"re({4}(?:[ 　]*[\-－ー‐−][ 　]*|[ 　])?)re" + D + U"{6}" + NOT_DIGIT_AFTER,
         0.9, R"d(基礎年金番号 (4-6 桁。区切りなしはラベル必須))d", check_pension_number},
        {"residence_card_number", "RESIDENCE_CARD",
         NOT_ALNUM_BEFORE + LETTER + U"{2}[ 　]?" + D + U"{8}[ 　]?" + LETTER + U"{2}" + NOT_ALNUM_AFTER,
         0.95, R"d(在留カード番号 (英字 2 + 数字 8 + 英字 2))d", check_residence_card},
        {"health_insurance_symbol", "HEALTH_INSURANCE",
         UR"re((?:(?<!整理)記号|枝番)[ 　]*[:：]?[ 　]*)re" + D + UR"re((?:[\-－]?)re" + D + U"){0,9}" + NOT_DIGIT_AFTER,
         0.85, R"d(健康保険 被保険者証の記号 / 枝番 (保険の語が近くにあるときのみ))d", check_health_insurance},
        {"health_insurance_number", "HEALTH_INSURANCE",
         UR"re((?<!整理)記号[^\n]{0,24}?(?<![一-龥ァ-ヶ])番号[ 　]*[:：]?[ 　]*)re" + D + U"{1,10}" + NOT_DIGIT_AFTER,
         0.85, R"d(健康保険 被保険者証の番号 (記号の後、保険の語が近くにあるときのみ))d", check_health_insurance_number},
        {"health_insurance_pair", "HEALTH_INSURANCE",
         UR"re(記号[ 　]*(?:[・･]|及び)[ 　]*番号[ 　]*[:：]?[ 　]*)re" + D + UR"re({1,10}[ 　]*[・･\-－/／][ 　]*)re" + D +
             U"{1,10}" + NOT_DIGIT_AFTER,
         0.85, R"d(健康保険 「記号・番号」欄の記号と番号の組)d", check_health_insurance},
        {"health_insurer_number", "HEALTH_INSURANCE",
         UR"re(保険者番号[ 　]*[:：]?[ 　]*)re" + D + U"{6,10}" + NOT_DIGIT_AFTER,
         0.85, R"d(健康保険の保険者番号 / 被保険者番号)d", check_health_insurance},
        {"credit_card_number", "CREDIT_CARD",
         NOT_ALNUM_BEFORE + U"(?:" + D + UR"re({4}(?:[ 　\-－])re" + D + UR"re({4}){3}|)re" + D + UR"re({4}[ 　\-－])re" + D +
             UR"re({6}[ 　\-－])re" + D + U"{4,5}|" + D + U"{13,19})" + NOT_DIGIT_AFTER,
         0.95, R"d(クレジットカード番号 (13-19 桁、Luhn。ラベルなしは発行者番号と桁区切りも要))d", check_credit_card},
        {"birth_date_labelled", "BIRTH_DATE",
         UR"re((?:生年月日|誕生日|生年)[ 　]*(?:[（(][^）)\n]{0,8}[）)])?[ 　]*[:：]?[ 　]*)re" + DATE_ANY,
         0.95, R"d(生年月日 / 誕生日 ラベル後の日付 (和暦・西暦・漢数字、年単位に粗くしない))d", check_birth_date_after_label},
        {"birth_date_context", "BIRTH_DATE",
         DATE_ANY,
         0.9, R"d(「…日生」「…生まれ」の日付、生年月日の列・前行ラベルの下の日付)d", check_birth_date},
        {"phone_bracketed", "PHONE",
         NOT_DIGIT_BEFORE + U"(?:[（(][ 　]*[0０]" + D + U"{0,4}[ 　]*[）)][ 　]*" + D + U"{1,4}" + DASH + D +
             U"{3,4}|[0０]" + D + U"{0,4}[ 　]*[（(][ 　]*" + D + U"{1,4}[ 　]*[）)][ 　]*" + D + U"{3,4})" +
             NOT_DIGIT_AFTER,
         0.85, R"d(局番を括弧で囲む電話番号 ((03)1234-5678 / 03(1234)5678))d", check_phone_or_fax},
        {"phone_international", "PHONE",
         UR"re((?<![0-9０-９+＋])[+＋][ 　]*(?:81|８１)[ 　]*(?:[\-－ー‐−][ 　]*)?(?:[（(][0０][）)][ 　]*)?)re" + D +
             U"{1,4}" + DASH + D + U"{1,4}" + DASH + D + U"{3,4}" + NOT_DIGIT_AFTER,
         0.85, R"d(国番号 +81 付きの電話番号)d", check_phone_or_fax},
        {"phone_fullwidth", "PHONE",
         U"(?<![0-9０-９])０" + D + U"{1,4}" + DASH + D + U"{1,4}" + DASH + D + U"{3,4}" + NOT_DIGIT_AFTER,
         0.85, R"d(全角数字の電話番号 (０３－１２３４－５６７８))d", check_phone_or_fax},
        {"phone_extension", "PHONE",
         UR"re((?:内線|[Ee]xt\.?|EXT\.?)[ 　]*[:：]?[ 　]*)re" + D + U"{1,6}" + NOT_DIGIT_AFTER,
         0.8, R"d(内線番号)d", check_extension},
    };
    // clang-format on
    return rows;
}

}  // namespace mireval
