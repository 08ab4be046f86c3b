#!/usr/bin/env python3
"""Writes the labelled evaluation documents (bench/eval/docs/<kind>_<nn>.txt).

Each kind of document is written below as its own template, phrased the way
such documents are usually drafted, with the people, firms and contact data
drawn from hand-written pools by a fixed seed, and every personal item marked
inline as {{TYPE|context|text}}. The first party defined at the head of a
contract (the user's own firm) is kept readable by the policy and is not
marked; a document that defines no parties (an invoice, minutes) names the
issuer as any other firm, and it is marked.

    python3 bench/eval/make_docs.py          # rewrites bench/eval/docs/
"""

import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

SURNAMES = ["佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "山本", "中村", "小林", "加藤", "吉田",
            "山田", "佐々木", "山口", "松本", "井上", "木村", "林", "斎藤", "清水", "山崎", "森",
            "池田", "橋本", "阿部", "石川", "前田", "藤田", "小川", "岡田", "後藤", "長谷川", "村上",
            "近藤", "石井", "坂本", "遠藤", "青木", "藤井", "西村", "福田", "太田", "三浦", "藤原",
            "岡本", "松田", "中川", "中野", "原田", "小野", "竹内", "金子", "和田", "中山", "石田",
            "上田", "森田", "原", "柴田", "酒井", "工藤", "横山", "宮崎", "宮本", "内田", "高木"]
GIVEN = ["太郎", "一郎", "健太", "翔太", "大輔", "拓也", "直樹", "浩二", "誠", "修", "亮", "隆",
         "花子", "陽子", "裕子", "美穂", "恵子", "直美", "智子", "由美", "真由美", "明美", "和也",
         "健一", "博之", "達也", "雅人", "秀樹", "洋平", "恵美", "さくら", "ひとみ", "あゆみ",
         "みゆき", "香織", "彩", "舞", "瞳", "俊介", "正人", "康弘", "聡", "淳", "光男", "幸子"]
KANA = {"佐藤": "サトウ", "鈴木": "スズキ", "高橋": "タカハシ", "田中": "タナカ", "山田": "ヤマダ",
        "中村": "ナカムラ", "小林": "コバヤシ", "加藤": "カトウ", "吉田": "ヨシダ", "森": "モリ"}
GKANA = {"太郎": "タロウ", "一郎": "イチロウ", "花子": "ハナコ", "健太": "ケンタ", "陽子": "ヨウコ",
         "誠": "マコト", "直樹": "ナオキ", "裕子": "ユウコ"}
FOREIGN = ["マリア・ガルシア", "ジョン・スミス", "グエン・ヴァン・アン", "リー・ミン", "アンナ・シュミット",
           "デイビッド・ブラウン"]
COMPANIES = ["株式会社ミライテック", "有限会社TK Partners", "合同会社ブルーオーシャン", "架空物産株式会社",
             "東和精機株式会社", "株式会社グリーンフィールド", "北斗システムズ株式会社", "株式会社アオバ商会",
             "合同会社K&Sデザイン", "一般社団法人日本データ流通協会", "株式会社Next Stage",
             "大和ロジスティクス株式会社", "株式会社丸山工務店", "医療法人社団健生会",
             "税理士法人中央パートナーズ", "弁護士法人東京リーガル", "特定非営利活動法人ひかり",
             "株式会社エス・ケイ・ワークス", "三協電機株式会社", "学校法人青葉学園",
             "一般財団法人地域振興財団", "有限会社松風", "株式会社ONE-BRIDGE", "㈱サンライズ"]
SELF = ["株式会社架空商事", "株式会社サンプル企画", "架空ホールディングス株式会社", "株式会社テスト産業"]
CITIES = [("東京都", "千代田区丸の内一丁目1番1号"), ("東京都", "港区芝公園二丁目4番1号"),
          ("大阪府", "大阪市北区梅田三丁目2番5号"), ("神奈川県", "横浜市西区みなとみらい二丁目3番1号"),
          ("愛知県", "名古屋市中区栄四丁目1番8号"), ("福岡県", "福岡市博多区博多駅前二丁目1番1号"),
          ("北海道", "札幌市中央区北一条西三丁目2番地"), ("京都府", "京都市下京区四条通烏丸東入長刀鉾町20番地")]


class Doc:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.used = set()

    def person(self):
        while True:
            s, g = self.r.choice(SURNAMES), self.r.choice(GIVEN)
            if s not in self.used:
                self.used.add(s)
                return s, g

    def company(self):
        while True:
            c = self.r.choice(COMPANIES)
            if c not in self.used:
                self.used.add(c)
                return c

    def phone(self):
        return "0%d-%04d-%04d" % (self.r.choice([3, 6, 45, 52, 90]), self.r.randint(1000, 9999),
                                  self.r.randint(1000, 9999))

    def mobile(self):
        return "090-%04d-%04d" % (self.r.randint(1000, 9999), self.r.randint(1000, 9999))

    def address(self):
        p, rest = self.r.choice(CITIES)
        return p + rest

    def mail(self, local):
        return "%s@%s.example.jp" % (local, self.r.choice(["mirai", "kakuu", "sample", "aoba", "hokuto"]))


def g(t, ctx, text):
    return "{{%s|%s|%s}}" % (t, ctx, text)


def P(ctx, s, gv, blank=""):
    return g("PERSON", ctx, s + blank + gv)


def C(ctx, c):
    return g("COMPANY", ctx, c)


# --- the kinds -----------------------------------------------------------------

def gyomu(d, n):
    self_ = d.r.choice(SELF)
    co = d.company()
    s1, g1 = d.person()
    s2, g2 = d.person()
    s3, g3 = d.person()
    rep_s, rep_g = d.person()
    return f"""業務委託契約書

{self_}（以下「甲」という。）と{C("head", co)}（以下「乙」という。）は、甲が乙に委託する業務について、次のとおり契約を締結する。

第1条（委託業務）
甲は、社内システムの保守及び運用支援業務（以下「本業務」という。）を乙に委託し、乙はこれを受託する。

第2条（責任者）
1. 乙は、本業務の責任者として{P("running", s1, g1)}を選任し、甲に書面で通知する。
2. 甲の窓口は情報システム部の{P("running", s2, g2)}とし、乙は{P("repeat", s2, g2)}の指示に従い本業務を遂行する。
3. 乙が責任者を変更するときは、あらかじめ甲の承諾を得るものとする。

第3条（委託料）
甲は乙に対し、本業務の対価として月額金五十五万円（消費税込み）を翌月末日までに支払う。

第4条（再委託）
乙は、甲の事前の書面による承諾を得た場合に限り、本業務の一部を第三者に再委託することができる。この場合、{C("repeat", co)}は再委託先の行為について一切の責任を負う。

第5条（報告）
乙は、毎月の業務の実施状況を翌月5日までに{P("honorific", s2, g2)}様宛てに報告書で報告する。

第6条（通知）
本契約に基づく通知は、次の宛先に対して行う。
　乙：{C("notice", co)}　担当　{P("notice", s3, g3)}
　電話：{g("PHONE", "notice", d.phone())}
　メール：{g("EMAIL", "notice", d.mail("contact"))}

第7条（協議）
本契約に定めのない事項については、甲乙誠実に協議して解決する。

本契約締結の証として本書2通を作成し、甲乙記名押印の上、各1通を保有する。

令和7年4月1日

甲　東京都千代田区丸の内一丁目1番1号
　　{self_}
　　代表取締役　{P("signature", *d.person(), "　")}

乙　{g("ADDRESS", "signature", d.address())}
　　{C("signature", co)}
　　代表取締役　{P("signature", rep_s, rep_g, "　")}　印
"""


def himitsu(d, n):
    self_ = d.r.choice(SELF)
    co = d.company()
    s1, g1 = d.person()
    s2, g2 = d.person()
    rep_s, rep_g = d.person()
    return f"""秘密保持契約書

{self_}（以下「開示者」という。）と{C("head", co)}（以下「受領者」という。）は、両者間の業務提携の検討（以下「本目的」という。）に関し、相互に開示する秘密情報の取扱いについて、以下のとおり合意する。

第1条（秘密情報）
本契約において秘密情報とは、開示者が受領者に対し、書面、電磁的記録その他の方法により開示した技術上又は営業上の一切の情報をいう。

第2条（秘密保持義務）
受領者は、秘密情報を厳に秘密として保持し、開示者の事前の書面による承諾なく第三者に開示又は漏洩してはならない。

第3条（情報管理責任者）
受領者は、秘密情報の管理責任者を置くものとし、本契約締結日現在の管理責任者は{P("running", s1, g1)}とする。{g("PERSON", "repeat", s1)}は、秘密情報の複製及び返還の記録を作成し保管する。

第4条（返還）
受領者は、本目的の終了後又は開示者の要求があったときは、直ちに秘密情報を返還し、又は廃棄する。

第5条（有効期間）
本契約の有効期間は、締結日から3年間とする。

第6条（連絡先）
本契約に関する連絡は、受領者側は法務部　{P("label", s2, g2)}（電話　{g("PHONE", "label", d.phone())}）宛てに行う。

以上の合意の証として、本書2通を作成し、各自記名押印の上、各1通を保有する。

令和7年6月10日

開示者　{self_}
　　　　代表取締役社長　{P("signature", *d.person(), "　")}

受領者　{C("signature", co)}
　　　　代表取締役　{P("signature", rep_s, rep_g, "　")}
"""


def baibai(d, n):
    self_ = d.r.choice(SELF)
    s1, g1 = d.person()
    s2, g2 = d.person()
    addr = d.address()
    return f"""土地売買契約書

{self_}（以下「買主」という。）と{P("head", s1, g1)}（以下「売主」という。）は、次のとおり土地売買契約を締結する。

第1条（売買物件）
売主は、その所有する下記土地（以下「本物件」という。）を買主に売り渡し、買主はこれを買い受ける。
　所在　{g("ADDRESS", "running", addr)}
　地目　宅地
　地積　165.28平方メートル

第2条（売買代金）
売買代金は金三千二百万円とし、買主は本物件の所有権移転登記申請と同時に売主に支払う。

第3条（手付金）
買主は、本契約締結と同時に手付金として金三百万円を{P("running", s1, g1)}に支払う。

第4条（引渡し）
売主は、令和7年9月30日までに本物件を買主に引き渡す。{g("PERSON", "repeat", s1)}は、引渡しまでに本物件上の一切の負担を除去する。

第5条（仲介）
本契約の仲介は{C("running", d.company())}が行い、担当者は宅地建物取引士　{P("role", s2, g2)}とする。

第6条（契約不適合責任）
売主は、引渡し後2年間に限り、本物件の契約不適合について責任を負う。

令和7年7月1日

売主　住所　{g("ADDRESS", "signature", d.address())}
　　　氏名　{P("signature", s1, g1, "　")}　㊞

買主　{self_}
　　　代表取締役　{P("signature", *d.person(), "　")}
"""


def chintai(d, n):
    self_ = d.r.choice(SELF)
    s1, g1 = d.person()
    s2, g2 = d.person()
    s3, g3 = d.person()
    return f"""建物賃貸借契約書

賃貸人{self_}（以下「甲」という。）と賃借人{P("head", s1, g1)}（以下「乙」という。）は、下記建物について賃貸借契約を締結する。

第1条（目的物）
甲は、その所有する{g("ADDRESS", "running", d.address())}所在のマンション305号室（以下「本物件」という。）を乙に賃貸する。

第2条（使用目的）
乙は、本物件を居住の用にのみ使用し、同居人は乙の配偶者{P("role", s1, g2)}に限る。

第3条（賃料）
賃料は月額金十二万円とし、乙は毎月末日までに翌月分を甲の指定する口座に振り込む。

第4条（連帯保証人）
連帯保証人{P("role", s3, g3)}は、乙と連帯して本契約から生じる乙の一切の債務を保証する。極度額は金三百六十万円とする。

第5条（緊急連絡先）
乙の緊急連絡先は次のとおりとする。
　氏名：{P("label", s2, g2)}（乙の父）
　電話：{g("PHONE", "label", d.mobile())}

第6条（解約）
乙は、1か月前までに甲に書面で通知することにより、本契約を解約することができる。{P("running", s1, g1)}が解約を申し入れたときは、甲は敷金から未払賃料を控除して返還する。

令和7年3月15日

賃貸人（甲）　{self_}
賃借人（乙）　住所　{g("ADDRESS", "signature", d.address())}
　　　　　　　氏名　{P("signature", s1, g1, "　")}　印
連帯保証人　　氏名　{P("signature", s3, g3, "　")}　印
"""


def koyo(d, n):
    self_ = d.r.choice(SELF)
    s1, g1 = d.person()
    s2, g2 = d.person()
    s3, g3 = d.person()
    ks, kg = KANA.get(s1, "ヤマダ"), GKANA.get(g1, "タロウ")
    return f"""雇用契約書

{self_}（以下「会社」という。）と{P("head", s1, g1)}（以下「従業員」という。）は、次の条件により雇用契約を締結する。

1. 雇用期間　令和7年4月1日から期間の定めなし
2. 就業場所　本社（{g("ADDRESS", "running", d.address())}）
3. 業務内容　経理事務
4. 所属長　経理部長　{P("role", s2, g2)}
5. 賃金　基本給　月額金二十八万円

会社は、{P("running", s1, g1)}の入社に際し、別紙の従業員情報を人事部において厳重に管理する。

令和7年3月20日

会社　　{self_}　代表取締役　{P("signature", *d.person(), "　")}
従業員　{P("signature", s1, g1, "　")}　印

（別紙）従業員情報

｜項目｜内容｜
｜氏名｜{P("table", s1, g1)}｜
｜フリガナ｜{g("PERSON", "table", ks + "　" + kg)}｜
｜住所｜{g("ADDRESS", "table", d.address())}｜
｜電話番号｜{g("PHONE", "table", d.mobile())}｜
｜メール｜{g("EMAIL", "table", d.mail("staff" + str(n)))}｜
｜緊急連絡先氏名｜{P("table", s3, g3)}｜
｜緊急連絡先電話｜{g("PHONE", "table", d.mobile())}｜
｜給与振込口座名義｜{g("PERSON", "table", ks + "　" + kg)}｜
"""


def kinsen(d, n):
    self_ = d.r.choice(SELF)
    s1, g1 = d.person()
    s2, g2 = d.person()
    s3, g3 = d.person()
    return f"""金銭消費貸借契約書

貸主　{self_}（以下「甲」という。）と借主　{P("head", s1, g1)}（以下「乙」という。）及び連帯保証人　{P("head", s2, g2)}（以下「丙」という。）は、次のとおり金銭消費貸借契約を締結する。

第1条（貸付）
甲は乙に対し、金五百万円を貸し付け、乙はこれを受領した。

第2条（弁済）
乙は、前条の借入金を令和8年3月まで毎月末日限り金二十万円ずつ分割して甲に弁済する。

第3条（期限の利益の喪失）
乙が前条の分割金の支払を2回以上怠ったときは、{P("running", s1, g1)}は当然に期限の利益を失う。

第4条（連帯保証）
丙は、乙の甲に対する本契約上の一切の債務について、乙と連帯して保証する。{g("PERSON", "repeat", s2)}は、甲から請求を受けたときは直ちに弁済する。

第5条（代理人）
本契約の締結に関し、乙の代理人弁護士　{P("role", s3, g3)}が立ち会った。

令和7年5月1日

貸主（甲）　{self_}
借主（乙）　{P("signature", s1, g1, "　")}　印
連帯保証人（丙）　{P("signature", s2, g2, "　")}　印
"""


def oboegaki(d, n):
    self_ = d.r.choice(SELF)
    co = d.company()
    s1, g1 = d.person()
    s2, g2 = d.person()
    return f"""覚書

{self_}（以下「甲」という。）と{C("head", co)}（以下「乙」という。）は、甲乙間で令和6年4月1日付で締結した業務委託契約（以下「原契約」という。）について、次のとおり合意する。

1. 原契約第3条の委託料を、令和7年4月分から月額金六十万円に改める。
2. 乙の業務責任者を{P("running", s1, g1)}から{P("running", s2, g2)}に変更する。
3. 本覚書に定めのない事項は、原契約の定めに従う。

本覚書の成立を証するため、本書2通を作成し、甲乙記名押印の上、各1通を保有する。

令和7年3月28日

甲　{self_}
乙　{C("signature", co)}　代表社員　{P("signature", *d.person(), "　")}
"""


def ininjo(d, n):
    s1, g1 = d.person()
    s2, g2 = d.person()
    return f"""委任状

私は、弁護士　{P("role", s2, g2)}（第一東京弁護士会所属）を代理人と定め、下記の事項を委任します。

記

1. {C("running", d.company())}との間の売掛金請求事件に関する示談交渉の一切
2. 上記事件に関する訴訟の提起及び追行
3. 復代理人の選任

令和7年8月5日

委任者
住所　{g("ADDRESS", "signature", d.address())}
氏名　{P("signature", s1, g1, "　")}　印
電話　{g("PHONE", "signature", d.mobile())}
"""


def gijiroku(d, n):
    self_ = d.r.choice(SELF)
    ppl = [d.person() for _ in range(5)]
    (a, ag), (b, bg), (c, cg), (e, eg), (f, fg) = ppl
    return f"""取締役会議事録

1. 日時　令和7年6月20日　午前10時
2. 場所　当社本店会議室
3. 出席取締役　{P("role", a, ag)}、{P("cc", b, bg)}、{P("cc", c, cg)}
4. 出席監査役　{P("role", e, eg)}

議長　代表取締役{P("role", a, ag)}は、定刻に開会を宣し、議事に入った。

第1号議案　業務提携契約締結の件
議長より、{C("running", d.company())}との業務提携契約を締結したい旨の説明があり、取締役{P("role", b, bg)}から提携の範囲について質問がなされた。{g("PERSON", "repeat", a)}議長がこれに回答した後、審議の結果、全員一致で承認可決された。

第2号議案　支配人選任の件
議長より、{P("running", f, fg)}氏を大阪支店の支配人に選任したい旨の提案があり、全員一致で承認可決された。

以上の決議を明確にするため、出席取締役及び監査役が記名押印する。

{C("signature", self_)}　取締役会
議長　代表取締役　{P("signature", a, ag, "　")}
取締役　{P("signature", b, bg, "　")}
取締役　{P("signature", c, cg, "　")}
監査役　{P("signature", e, eg, "　")}
"""


def seikyu(d, n):
    self_ = d.r.choice(SELF)
    co = d.company()
    s1, g1 = d.person()
    s2, g2 = d.person()
    fk = d.r.choice(FOREIGN)
    return f"""請求書

{C("label", co)}　御中
経理部　{P("honorific", s1, g1)}様

請求番号　INV-2025-0{n}
下記のとおりご請求申し上げます。

｜品目｜数量｜金額｜
｜システム保守（6月分）｜1｜550,000円｜
｜追加作業｜1｜120,000円｜

合計　金670,000円（税込）

お振込先　架空銀行　本店営業部　普通　1234567
口座名義　カ）カクウショウジ

お支払期限　令和7年7月31日

{C("signature", self_)}
担当：{P("label", s2, g2)}
cc：{g("PERSON", "cc", fk)}様（海外事業部）
"""


KINDS = [("gyomu", gyomu), ("himitsu", himitsu), ("baibai", baibai), ("chintai", chintai),
         ("koyo", koyo), ("kinsen", kinsen), ("oboegaki", oboegaki), ("ininjo", ininjo),
         ("gijiroku", gijiroku), ("seikyu", seikyu)]
PER_KIND = 6


def main():
    out = os.path.join(HERE, "docs")
    os.makedirs(out, exist_ok=True)
    held = []
    for k, (name, fn) in enumerate(KINDS):
        for n in range(1, PER_KIND + 1):
            doc = fn(Doc(1000 * k + n), n)
            path = os.path.join(out, "%s_%02d.txt" % (name, n))
            with open(path, "w", encoding="utf-8") as f:
                f.write(doc)
            if n % 3 == 0:
                held.append(os.path.basename(path))
    # Documents written by hand in other words (<kind>_9x.txt) are held back
    # too: they test what the generated ones cannot.
    held += sorted(n for n in os.listdir(out) if n.endswith(".txt") and "_9" in n)
    with open(os.path.join(HERE, "holdout.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(held) + "\n")


if __name__ == "__main__":
    main()
