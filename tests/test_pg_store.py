"""The PostgreSQL store against a real server: the same answers as the SQLite
store, its failures as clear errors, concurrent writers, choosing the store."""

from __future__ import annotations

import dataclasses
import gzip
import json
import math
import multiprocessing
import queue
import socket
import sys
import threading
from pathlib import Path

import psycopg
import pytest
from hypothesis import HealthCheck, given, settings
from test_query import COMMANDS, HABITS
from test_search_differential import CHAINS, CHAINS_COMBINED, TRANSLATED
from test_store import STATUS_COMMANDS, WORDED

from fake_terms import FakeTerms
from pg_server import PASSWORD
from varnel_host import pg_compact, pg_query, pg_store, pipeline, segment, similar, store, stores, synth, translate
from varnel_host.__main__ import main as host_main
from varnel_host.channel import COMPLETION_MARKER
from varnel_host.pg_result import PgCollection
from varnel_host.pg_store import PgPatentStore, describe
from varnel_host.query import Not, QueryError, Term, Translated
from varnel_host.query_plan import term_tokens, weight
from varnel_host.records import ATTRIBUTES, TEXT_FIELDS
from varnel_host.records import PatentRecord as P
from varnel_host.contract import Cancelled, StoreError, TermPair
from varnel_host.explain import render
from varnel_host.loading import add_records
from varnel_host.sqlite_query import SqliteCollection
from varnel_host.store import PatentStore
from varnel_host.worker import Worker, WorkerConfig

BEFORE = json.loads(gzip.decompress((Path(__file__).parent / "data" / "search_before.json.gz").read_bytes()))
sys.path.insert(0, str(Path(__file__).parents[1] / "bench"))
from bench_scale import command_set  # noqa: E402

REQUEST = {"文字大小比例": 1, "中文文字字體": "標楷體", "英文文字字體": "Calibri", "分析最接近專利數量": 5}
NEW_FORMS = [command for command, expected in HABITS if not isinstance(expected, str)] + [
    "IC=G06V", "IC=H05K55", "(H05K OR G06T)@IC AND 電池 -PA=華泰", "-IC=F25B 散熱 AD=2010:2020",
    "電池 NEAR/5 電極", "(電池 OR battery) NEAR/10 (電極 OR electrode)", "裝置 ADJ/3 系統 AND AD=2010:2020",
    "散熱 NOT 電池 NEAR/3 散熱", "TI=(電池 NEAR/2 模組) OR battery ADJ/1 pack",
    "固?電池", "TI=電?", "電?池 OR bat?ery", "batteries AND 電極", "electrodes NEAR/3 固?", "polymeri*ation", "b?t",
    "CPC=H01M", "CPC=Y02E* AND 電池", "電池 NOT CPC=H01M10", "PRD=2010:2012 AND 電極", "PRD=:2003",
    "電池 AND LS=有效", "DT=新型 NOT LS=失效", "LS=(active OR pending) AND AD=2015:2024", "(電池 OR 散熱) AND DT=設計 -LS=審查中",
    *TRANSLATED, *CHAINS, *CHAINS_COMBINED,
] + [f"CT={record.pn[:-1]}" for record in synth.generate(5, seed=BEFORE["seed"])] + [
    f"FAM={record.pn}" for record in synth.generate(5, seed=BEFORE["seed"])
]
COMMAND_SET = [command for command, _, _ in BEFORE["runs"]] + [command for _, command in command_set()] + NEW_FORMS


@pytest.fixture(scope="module")
def both(pg_server):
    records = list(synth.generate(BEFORE["records"], seed=BEFORE["seed"]))
    with PatentStore() as lite, PgPatentStore(pg_server.new_database()) as pg:
        lite.write_batch(records)
        pg.write_batch(records)
        yield lite, pg


def answers(store, command, limit=None):
    try:
        result = store.search(command, limit=limit)
    except QueryError as error:
        return str(error)
    return result.total, [(hit.record.pn, hit.matched, hit.score) for hit in result.rows()]


def same(lite, pg, command, limit=None) -> bool:
    expected, found = answers(lite, command, limit), answers(pg, command, limit)
    if isinstance(expected, str) or isinstance(found, str):
        return expected == found
    return expected[0] == found[0] and [h[:2] for h in expected[1]] == [h[:2] for h in found[1]] and all(
        a[2] == pytest.approx(b[2], rel=1e-12, abs=1e-12) for a, b in zip(expected[1], found[1])
    )


def chained(store, command, limit, closest):
    """The log box's chain lines and the citations of the `closest` records among every hit."""
    result = store.search(command, limit=limit)
    return result.chain_lines(), result.citation_rows(closest)


@pytest.mark.parametrize("command", CHAINS + CHAINS_COMBINED)
def test_chain_lines_and_citations_among_the_hits_are_alike_on_both_stores(both, command):
    """Every hit counted, ranked or not (limit 3 ranks a few)."""
    closest = [hit.record for hit in both[0].search(command).closest(6)]
    found = [chained(store, command, limit, closest) for limit in (None, 3) for store in both]
    assert found[0] == found[1] == found[2] == found[3] and found[0][0]
    assert all(row.closest_level for row in found[0][1]) or "NOT" in command  # the closest hits are on a level


def facets(store, command, limit):
    try:
        return store.search(command, limit=limit).facets(top=5)
    except QueryError as error:
        return str(error)


def test_a_command_holding_tr_is_translated_alike_on_both_stores(both):
    outcomes = [[(o.lines, render(o.query.root)) for o in (s.search(c).translation for c in TRANSLATED)] for s in both]
    assert outcomes[0] == outcomes[1] and all(lines for lines, _ in outcomes[0])


def test_every_command_of_the_set_gives_the_same_hits_order_words_and_scores(both):
    assert [command for command in COMMAND_SET if not same(*both, command)] == []
    assert [command for command in COMMAND_SET[::25] if not same(*both, command, limit=7)] == []
    # the charts' counts cover every hit, whether all were ranked or not
    assert [c for c in COMMAND_SET[::10] for n in (None, 7) if facets(both[0], c, n) != facets(both[1], c, n)] == []


@pytest.mark.parametrize("command", TRANSLATED)
def test_a_command_holding_tr_ranks_alike_on_both_stores(both, command):
    assert same(*both, command) and same(*both, command, limit=7)


@pytest.fixture(scope="module")
def heavy(pg_server):
    """A small collection (records, SQLite file, server) with one record holding battery thousands of times."""
    records = [*synth.generate(300, seed=11), P("HEAVY1", "電池", "battery " * 3000 + "electrode anode " + "電池" * 400, "cell electrode")]
    with PatentStore() as lite, PgPatentStore(pg_server.new_database()) as pg:
        lite.write_batch(records)
        pg.write_batch(records)
        yield records, lite, pg


def _direct_scores(records, root) -> dict[str, float]:
    """Each record's score from its texts: the units (a word, a TR group of
    distinct member phrases) of `root`'s positive part, each scored as one
    term: idf(records holding any member) f (k1 + 1) / (f + K), f the members'
    weighted occurrences summed."""
    def units(node):
        if isinstance(node, Translated):
            return [list({term_tokens(t) + (t.fields,): t for t in node.items}.values())]
        if isinstance(node, Term):
            return [[node]]
        return [u for item in getattr(node, "items", ()) if not isinstance(item, Not) for u in units(item)]

    texts = {r.pn: [value.split() for value in segment.index_values(r)] for r in records}

    def f(pn, term):
        (*head, last), prefix = term_tokens(term)
        return sum(
            weight(code) * sum(tokens[i:i + len(head)] == head and (tokens[i + len(head)].startswith(last) if prefix else
                                                                     tokens[i + len(head)] == last)
                               for i in range(len(tokens) - len(head)))
            for code, tokens in zip(TEXT_FIELDS, texts[pn]) if code in term.fields
        )

    avgdl = sum(len(tokens) for values in texts.values() for tokens in values) / len(texts)
    frequencies = [{pn: sum(f(pn, term) for term in unit) for pn in texts} for unit in units(root)]
    scores = {}
    for pn, values in texts.items():
        k = pg_query.K1 * (1 - pg_query.B + pg_query.B * sum(map(len, values)) / avgdl)
        score = 0.0
        for unit in frequencies:
            n = sum(1 for value in unit.values() if value)
            idf = max(math.log((len(texts) - n + 0.5) / (n + 0.5)), 0.0) or 1e-6
            score += idf * unit[pn] * (pg_query.K1 + 1) / (unit[pn] + k)
        scores[pn] = score
    return scores


@pytest.mark.parametrize("command", [
    "TR(電池)", "TR(電池) AND electrode", "TR(電極)@TI,AB AND TR(battery)", "TR(電池) OR AD=2015:2016", "TR(電池) NOT TR(wafer)",
])
def test_a_tr_group_scores_as_one_term_on_both_stores(heavy, command):
    records, *stores = heavy
    for each in stores:
        result = each.search(command)
        expected = _direct_scores(records, result._query.root)
        scores = {hit.record.pn: hit.score for hit in result.rows()}
        assert scores["HEAVY1"] > 0 and scores == pytest.approx({pn: expected[pn] for pn in scores}, rel=1e-9)


@pytest.mark.parametrize("command", ["電池 AND 電極", "-IC=F25B 散熱", "電池 NEAR/5 電極", "PRD=:2003 AND 電極", "CPC=H01M"])
def test_each_store_parses_and_compiles_a_command_once(both, monkeypatch, command):
    calls = []
    for module, name in ((pipeline, "parse"), (store, "compile_query"), (pg_store, "compile_query")):
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *args, real=real, name=name: calls.append(name) or real(*args))
    for each in both:
        calls.clear()
        each.search(command)
        assert calls == ["parse", "compile_query"]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(COMMANDS)
def test_any_command_runs_alike_on_the_server(both, command):
    assert same(*both, command)
    assert both[1].count() == BEFORE["records"]


@pytest.mark.parametrize(("template", "outcome", "sampled"), [
    ('SIM="{abstract}"', "own", False),
    ('SIM="{abstract}"', "own", True),  # common tokens counted in a sample of the records on both stores
    ('SIM="{title} {abstract}" AND AD=2012:2018 AND PA={applicant}', "own", False),
    ('SIM="{abstract}" NOT PA={applicant}', "others", False),
    ("SIM={pn}", "others", False),
    ("SIM={pn}", "others", True),
    ("SIM={pn} AND IC={ic}*", "others", False),
    ('SIM="{title}" AND AD=2015:2024 NOT PA={applicant}', "others", False),
    ("SIM=TWI9999999B", "資料庫中沒有公開公告號", False),
    ('SIM="池 。"', "沒有可比較的詞", False),
    ('SIM="zyxwvut qqqqq"', "nothing", False),
])
def test_similarity_commands_run_alike_on_both_stores(both, monkeypatch, template, outcome, sampled):
    if sampled:  # the sample is a fifth of the records; a token rare there is counted everywhere
        monkeypatch.setattr(similar, "SAMPLE_RECORDS", BEFORE["records"] // 5)
        monkeypatch.setattr(similar, "SAMPLE_FLOOR", 20)
    record = next(r for r in both[0].search("AD=2012:2018").hits if ";" not in r.record.applicants).record
    command = template.format(
        abstract=record.abstract[:300], title=record.title, pn=record.pn, ic=record.ipc[:4], applicant=record.applicants
    )
    expected = answers(both[0], command, limit=30)
    assert same(*both, command, limit=30)
    if outcome in ("own", "others"):  # a text finds its own record; a number or NOT PA= leaves it out
        assert expected[0] >= 1 and all(words for _, words, _ in expected[1])
        assert (record.pn in {pn for pn, _, _ in expected[1]}) == (outcome == "own")
        assert facets(both[0], command, 3) == facets(both[1], command, 3)  # the charts count every hit
    elif outcome == "nothing":
        assert expected == (0, [])
    else:
        assert outcome in expected


# The synthetic records' subject words, each way (synth.TOPICS)
SYNTH_TERMS = FakeTerms({"電極": [("anode", 0.3), ("cathode", 0.3)], "陶瓷": [("ceramic", 0.9)], "雷射": [("laser", 0.9)],
                         "透鏡": [("optical lens", 0.8)], "晶圓": [("wafer", 0.9)], "塗層": [("coating", 0.9)], "觸媒": [("catalyst", 0.9)],
                         "laser": [("雷射", 0.9)], "wafer": [("晶圓", 0.9)], "ceramic": [("陶瓷", 0.9)], "lens": [("透鏡", 0.8)]})


@pytest.mark.parametrize(("template", "sampled"), [('SIM="{abstract}"', False), ('SIM="{abstract}"', True), ("SIM={pn}", True),
                                                   ('SIM="一種陶瓷塗層，以觸媒與雷射透鏡處理晶圓"', False),
                                                   ('SIM="laser lens for wafer and ceramic coating" AND AD=2010:2024', False)])
def test_a_similarity_command_crossing_languages_runs_alike_on_both_stores(both, monkeypatch, template, sampled):
    monkeypatch.setattr(translate, "loader", lambda store, say: SYNTH_TERMS)
    if sampled:
        monkeypatch.setattr(similar, "SAMPLE_RECORDS", BEFORE["records"] // 5)
        monkeypatch.setattr(similar, "SAMPLE_FLOOR", 20)
    own = "(ceramic OR laser OR wafer OR catalyst OR coating OR lens)@AB,TI,CL"  # translations the text does not hold
    record = next(h.record for h in both[0].search(f"(陶瓷 OR 雷射 OR 晶圓)@AB NOT {own} AND AD=2012:2018").hits)
    command = template.format(abstract=record.abstract[:300], pn=record.pn)
    for form in (command, command.replace("SIM=", "SIM1=")):
        assert same(*both, form, limit=30)
        crossed = [word for _, words, _ in answers(both[0], form, limit=30)[1] for word in words if similar.CROSSING in word]
        assert bool(crossed) == form.startswith("SIM=")  # translations took part in SIM= only


# --- failures ------------------------------------------------------------------


def _silent_port():
    """A port that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    return listener


@pytest.mark.parametrize(
    "make_url, fragment",
    [
        (lambda server, silent: server.url("postgres", password="wrong-Pässword"), "帳號或密碼不正確"),
        (lambda server, silent: server.url("no_such_database"), "資料庫或帳號不存在"),
        (lambda server, silent: f"postgresql://varnel:wrong-Pässword@127.0.0.1:{_free(server)}/x", "伺服器沒有接受連線"),
        (lambda server, silent: f"postgresql://varnel:wrong-Pässword@127.0.0.1:{silent.getsockname()[1]}/x?connect_timeout=1", "連線逾時"),
        (lambda server, silent: "postgresql://varnel:wrong-Pässword@[::1:bad/x", "網址"),
    ],
)
def test_a_server_that_cannot_be_used_is_a_clear_error_without_the_password(pg_server, make_url, fragment):
    with _silent_port() as silent:
        url = make_url(pg_server, silent)
        with pytest.raises(StoreError) as caught:
            PgPatentStore(url)
    message = str(caught.value)
    assert fragment in message and "資料庫" in message
    assert "Pässword" not in message and "Pässword" not in repr(caught.value.__cause__ or "")


def _free(server) -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_lost_connection_and_a_slow_statement_are_clear_errors(pg_server):
    url = pg_server.new_database()
    with PgPatentStore(url + "?options=-c%20statement_timeout%3D300") as store:
        store.write_batch([P("L1", "電池")])
        database = url.rsplit("/", 1)[1]
        with psycopg.connect(pg_server.url(database)) as holder:  # a writer holding the table
            holder.execute("LOCK TABLE postings IN ACCESS EXCLUSIVE MODE")
            with pytest.raises(StoreError, match="時限"):
                store.search("電池")
        pg_server.sql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{database}'")
        assert store.search("電池").total == 1  # the dropped connection opened again before the search


def test_cancel_stops_a_statement_waiting_on_the_server(pg_server):
    url = pg_server.new_database()
    with PgPatentStore(url) as store:
        store.write_batch([P("C1", "電池")])
        stop = threading.Event()
        with psycopg.connect(url) as holder:
            holder.execute("LOCK TABLE postings IN ACCESS EXCLUSIVE MODE")
            threading.Timer(0.3, stop.set).start()
            with pytest.raises(Cancelled):
                store.search("電池", cancel=stop.is_set)
        assert store.search("電池").total == 1  # usable afterwards


# --- writers at once -------------------------------------------------------------


def _import(url, first, last, barrier, changed=False) -> None:
    records = list(synth.generate(last, seed=5))[first:]
    if changed:  # the same numbers with other words: the last writer's words stay
        records = [dataclasses.replace(record, title=record.title + " 馬達 電池") for record in records]
    barrier.wait()
    with PgPatentStore(url) as store:
        for start in range(0, len(records), 50):
            store.write_batch(records[start : start + 50])


def test_two_imports_of_overlapping_records_store_each_once_with_true_statistics(pg_server):
    url = pg_server.new_database()
    barrier = multiprocessing.Barrier(2)
    spans = ((0, 600, False), (200, 800, True))
    workers = [multiprocessing.Process(target=_import, args=(url, *span[:2], barrier, span[2])) for span in spans]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(300)
    assert [worker.exitcode for worker in workers] == [0, 0]
    with PgPatentStore(url) as pg, PatentStore() as lite:
        stored = pg.connection.execute(f"SELECT {', '.join(ATTRIBUTES)} FROM records ORDER BY id").fetchall()
        lite.write_batch([P(*row) for row in stored])  # whichever importer wrote each record last
        assert pg.count() == 800 and _stale(pg) == 0  # the last importer to commit compacted what both left
        assert pg.connection.execute(
            "SELECT (SELECT sum(records) FROM index_stats) = count(*), (SELECT sum(tokens) FROM index_stats) = sum(ntokens) "
            "FROM patent_tokens"
        ).fetchone() == (True, True)
        for command in ("電池", "固態 電池 OR 裝置", "IC=H01M* AND AD=2010:2020", "馬達", "TI=電池"):
            hits = {h.record.pn: h.score for h in lite.search(command).rows()}
            assert {h.record.pn: pytest.approx(h.score, rel=1e-12) for h in pg.search(command).rows()} == hits


# --- choosing the store ----------------------------------------------------------


@pytest.mark.parametrize("given_url, from_environment", [(True, False), (False, True), (False, False)])
def test_the_url_or_the_variable_chooses_the_server_and_samples_fill_an_empty_one(
    pg_server, tmp_path, monkeypatch, given_url, from_environment
):
    url = pg_server.new_database()
    monkeypatch.setattr("varnel_host.paths.database_path", lambda: tmp_path / "patents.sqlite3")
    monkeypatch.setenv(stores.URL_VARIABLE, url if from_environment else "")
    with stores.open_store(url if given_url else None) as store:
        assert isinstance(store, PgPatentStore if (given_url or from_environment) else PatentStore)
        assert store.only_samples()
        samples = store.count()
        store.write_batch([P("OWN1", "電池")])
        assert not store.only_samples()
        assert store.remove_samples() == samples and store.count() == 1 and store.search("電池").total == 1


# --- the worker and the importer on a server ----------------------------------------


def run_once(worker, command):
    worker.handle({**REQUEST, "檢索指令": command})
    got = []
    while not got or got[-1] != COMPLETION_MARKER:
        got.append(worker.receipts.get(timeout=60))
    return got


def test_worker_searches_the_server_and_reconnects_after_losing_it(pg_server, tmp_path):
    url = pg_server.new_database()
    worker = Worker(WorkerConfig(url, tmp_path / "reports"), queue.Queue())
    receipts = run_once(worker, "電池")
    assert any(r.startswith("資料庫已就緒") and describe(url) in r for r in receipts)
    assert any(r.startswith("找到 ") for r in receipts) and len(list((tmp_path / "reports").iterdir())) == 1
    database = url.rsplit("/", 1)[1]
    pg_server.sql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{database}'")
    lost = run_once(worker, "電池")  # the first search after the server dropped the connection
    assert any(r.startswith("找到 ") for r in lost) and not [r for r in lost if r.startswith("錯誤")]
    worker.store.close()  # as serve() does when the window closes
    down = Worker(WorkerConfig(f"postgresql://varnel:{PASSWORD}@127.0.0.1:{_free(pg_server)}/x", tmp_path / "reports"), queue.Queue())
    receipts = run_once(down, "電池")
    assert "無法連線" in receipts[-2] and not [r for r in receipts + lost if PASSWORD in r]


@pytest.mark.parametrize("option_first", [True, False])
def test_host_import_into_the_server(pg_server, tmp_path, capsys, monkeypatch, option_first):
    url = pg_server.new_database()
    source = tmp_path / "own.jsonl"
    source.write_text("\n".join(json.dumps({"pn": f"TW{i}", "title": "電池"}) for i in range(1, 4)), encoding="utf-8")
    monkeypatch.setattr("varnel_host.paths.database_path", lambda: tmp_path / "patents.sqlite3")
    argv = ["--database", url, "import", str(source)] if option_first else ["import", "--database", url, str(source)]
    assert host_main(argv) == 0
    printed = capsys.readouterr().out
    assert PASSWORD not in printed and describe(url) in printed
    with PgPatentStore(url) as store:
        assert store.count() == 3 and not (tmp_path / "patents.sqlite3").exists()


def test_the_readme_grants_are_enough_to_import_and_search_and_no_more(pg_server):
    owner_url = pg_server.new_database()
    database = owner_url.rsplit("/", 1)[1]
    PgPatentStore(owner_url).close()  # the owner creates the tables
    readme = (Path(__file__).parents[1] / "README.md").read_text(encoding="utf-8")
    grants = [line.split("--")[0].strip() for line in readme.split("```sql")[1].split("```")[0].splitlines()]
    for statement in grants:
        if statement.startswith(("GRANT", "CREATE ROLE varnel_s", "CREATE ROLE varnel_i")):
            pg_server.sql(statement.replace("'...'", f"'{PASSWORD}'").rstrip(";").replace("varnel_owner", "varnel"), database)
    with PgPatentStore(pg_server.url(database, user="varnel_import")) as importer:
        assert importer.write_batch([P("G1", "電池"), P("G2", "面板")]) == (2, 0, 0)
        assert importer.write_batch([P("G1", "固態電池")]).updated == 1
    with PgPatentStore(pg_server.url(database, user="varnel_search")) as searcher:
        assert [hit.record.pn for hit in searcher.search("電池").rows()] == ["G1"]
        with pytest.raises(StoreError, match="permission denied"):
            searcher.write_batch([P("G3", "馬達")])


def test_a_database_of_schema_1_gains_the_vocabulary_and_the_bibliographic_fields(pg_server):
    url = pg_server.new_database()
    records = [P("TWI1", "battery pack", cpc="H01M10/0525"), P("TWI2", "batteries")]
    with PgPatentStore(url) as made:
        made.write_batch(records)
    with psycopg.connect(url, autocommit=True) as raw:  # as schema 1 wrote it
        raw.execute("DROP TABLE codes, vocabulary")
        for attribute in ("priority", "prd", "cpc", "family", "members", "cites", "status", "doctype"):
            raw.execute(f"ALTER TABLE records DROP COLUMN {attribute}")
        raw.execute("UPDATE varnel_meta SET value = '1' WHERE key = 'schema'")
        raw.execute("UPDATE varnel_meta SET value = 'earlier' WHERE key = 'segmentation'")
    with PgPatentStore(url) as upgraded:
        # the vocabulary made from the stored tokens: word forms and patterns work at once
        assert {hit.record.pn for hit in upgraded.search("bat?ery OR battery").hits} == {"TWI1", "TWI2"}
        assert upgraded.search("CPC=H01M").total == 0  # empty until the file is imported again
        assert upgraded.write_batch(records).updated == 1
        assert [hit.record.pn for hit in upgraded.search("CPC=H01M10").hits] == ["TWI1"]


# --- records written again, removed, and a collection made before the postings ---

RANKED = ("電池", "馬達 OR 電池", "TI=電池 AND 固態", "池", "bat*", "電池 NOT 電極", "PA=華泰 OR 電池")


def _rewritten(records, words):
    return [dataclasses.replace(record, title=f"{record.title} {words}") for record in records]


@pytest.mark.parametrize("compacted", [True, False], ids=["compacted", "stale entries kept"])
@pytest.mark.parametrize("step", ["rewritten", "rewritten twice in one batch", "removed", "rewritten back"])
def test_records_written_again_or_removed_rank_as_on_the_file(pg_server, monkeypatch, step, compacted):
    if not compacted:  # as a search sees the collection before an import's compaction has committed
        monkeypatch.setattr(PgPatentStore, "_reclaim", lambda store, cancel=None: None)
    records = list(synth.generate(300, seed=9))
    writes = {
        "rewritten": [_rewritten(records[:100], "馬達 電池")],
        "rewritten twice in one batch": [_rewritten(records[:50], "電池") * 2 + _rewritten(records[:50], "馬達")],
        "removed": [],
        "rewritten back": [_rewritten(records[:100], "馬達"), records[:100]],
    }[step]
    with PatentStore() as lite, PgPatentStore(pg_server.new_database()) as pg:
        for store in (lite, pg):
            store.write_batch(records)
            for batch in writes:
                store.write_batch(batch)
            if step == "removed":
                add_records(store, [P("TW201102011A", "電池 電池 電池")])  # a sample's number
                store.remove_samples()
        for command in RANKED:
            assert same(lite, pg, command), command
        assert (_stale(pg) == 0) == compacted


def _stale(store) -> int:
    return store.connection.execute("SELECT count(*) FROM stale_postings").fetchone()[0]


def _postings(store) -> list[tuple]:
    return store.connection.execute("SELECT lexeme, ids, tfs FROM postings ORDER BY lexeme, ids").fetchall()


@pytest.mark.parametrize("reclaimed_by, found", [
    ("the import", "舊索引項目：0 筆\n"),
    ("rebuild-index", "舊索引項目：900 筆（佔 postings 的 75 %）；執行 varnel-host rebuild-index 可回收"),
])
def test_records_imported_again_leave_the_postings_of_one_import(pg_server, monkeypatch, capsys, reclaimed_by, found):
    monkeypatch.setattr("varnel_host.pg_writer.CHUNK", 100)  # three batches an import
    if reclaimed_by == "rebuild-index":  # a store whose writes left their stale entries
        monkeypatch.setattr(PgPatentStore, "_reclaim", lambda store, cancel=None: None)
    # the same records from newer exports: each import writes them, and their postings, again
    records = list(synth.generate(300, seed=11))
    versions = [[dataclasses.replace(r, status=status) for r in records] for status in ("", "有效", "消滅", "有效")]
    url = pg_server.new_database()
    with PgPatentStore(url) as pg:
        for version in versions:
            pg.write_batch(version)
    assert host_main(["check", "--database", url]) == 0
    assert found in capsys.readouterr().out
    if reclaimed_by == "rebuild-index":
        assert host_main(["rebuild-index", "--database", url]) == 0
        said = capsys.readouterr().out
        assert "回收舊索引項目：9 / 9 批，已回收 900 筆" in said and "回收 900 筆舊索引項目" in said, said
        assert host_main(["check", "--database", url]) == 0 and "舊索引項目：0 筆" in capsys.readouterr().out
    with PgPatentStore(url) as pg, PgPatentStore(pg_server.new_database()) as once, PatentStore() as lite:
        once.write_batch(versions[-1])
        lite.write_batch(versions[-1])
        assert _stale(pg) == 0 and _postings(pg) == _postings(once)
        for command in RANKED:
            assert same(lite, pg, command), command


def test_a_compaction_that_fails_leaves_the_write_done_and_says_what_to_run(pg_server, monkeypatch):
    def refused(*args, **kwargs):
        raise psycopg.errors.InsufficientPrivilege("permission denied for table postings")

    said: list[str] = []
    with PgPatentStore(pg_server.new_database(), progress=said.append) as pg:
        pg.write_batch([P("F1", "電池")])
        monkeypatch.setattr(pg_compact, "compact", refused)
        assert pg.write_batch([P("F1", "固態電池")]).updated == 1
        assert _stale(pg) == 1 and pg.search("固態").total == 1 and pg.search("電池").total == 1
        assert "權限" in said[-1] and "varnel-host rebuild-index" in said[-1]


def test_a_collection_of_schema_3_gains_the_indexes_of_its_batches(pg_server):
    url = pg_server.new_database()
    with PgPatentStore(url) as made:
        made.write_batch([P("S1", "電池")])
    with psycopg.connect(url, autocommit=True) as raw:  # as schema 3 wrote it
        raw.execute("DROP INDEX postings_by_batch, stale_postings_by_batch")
        raw.execute("UPDATE varnel_meta SET value = '3' WHERE key = 'schema'")
    said: list[str] = []
    with PgPatentStore(url, progress=said.append) as upgraded:
        assert said[0].startswith("正在更新伺服器資料庫格式")
        assert upgraded.write_batch([P("S1", "固態電池")]).updated == 1 and _stale(upgraded) == 0
        assert upgraded.connection.execute(
            "SELECT count(*) FROM pg_indexes WHERE indexname IN ('postings_by_batch', 'stale_postings_by_batch')"
        ).fetchone()[0] == 2


@pytest.mark.parametrize("version", ["4", "5"])
def test_a_collection_of_schema_4_or_5_gains_the_other_language_and_the_mined_pairs(pg_server, version):
    url = pg_server.new_database()
    with PgPatentStore(url) as made:
        made.write_batch([P("S1", "電池")])
    with psycopg.connect(url, autocommit=True) as raw:  # as that schema wrote it
        raw.execute("DROP TABLE term_pairs")
        if version == "4":
            raw.execute("ALTER TABLE records DROP COLUMN title_alt, DROP COLUMN abstract_alt")
        raw.execute("UPDATE varnel_meta SET value = %s WHERE key = 'schema'", (version,))
    pair = TermPair("電池", "battery", 0.9, 0.8, 3, ("S1", "S2"))
    with PgPatentStore(url) as upgraded, PatentStore() as lite:
        for store in (upgraded, lite):
            assert store.term_pairs() == [] and store.term_pairs_stamp() == ""
            assert store.write_batch([P("S1", "固態電池", title_alt="Solid-state battery"), P("S2", "電極")]).added == 1 + (store is lite)
            assert store.replace_term_pairs([pair, pair._replace(en="cell", records=())]) == 2
        assert upgraded.term_pairs() == lite.term_pairs() == [pair, pair._replace(en="cell", records=())]
        assert list(upgraded.bilingual_records(9)) == list(lite.bilingual_records(9)) == [P("S1", "固態電池", title_alt="Solid-state battery")]
        assert upgraded.term_pairs_stamp() != ""
    with psycopg.connect(url, autocommit=True) as raw:
        assert raw.execute("SELECT value FROM varnel_meta WHERE key = 'schema'").fetchone()[0] == pg_store.pg_schema.SCHEMA_VERSION


def test_a_collection_of_schema_6_gains_the_values_of_its_legal_statuses_and_document_types(pg_server, monkeypatch):
    url = pg_server.new_database()
    with PgPatentStore(url) as made:
        made.write_batch(WORDED)
    with psycopg.connect(url, autocommit=True) as raw:  # as schema 6 wrote it: no codes rows of LS= and DT=
        raw.execute("DELETE FROM codes WHERE kind IN ('ls', 'dt')")
        raw.execute("UPDATE varnel_meta SET value = '6' WHERE key = 'schema'")
    monkeypatch.setattr(pg_store.pg_schema, "UPGRADE_STEPS", 4)
    said: list[str] = []
    with PgPatentStore(url, progress=said.append) as upgraded, PatentStore() as lite:
        lite.write_batch(WORDED)
        assert said == ["正在整理法律狀態與文件類型的檢索值（9 筆專利，完成前請勿關閉程式）…"]
        for command in STATUS_COMMANDS:
            assert same(lite, upgraded, command) and lite.search(command).total, command
    with psycopg.connect(url, autocommit=True) as raw:
        assert raw.execute("SELECT value FROM varnel_meta WHERE key = 'schema'").fetchone()[0] == pg_store.pg_schema.SCHEMA_VERSION == "7"


def test_a_collection_of_schema_2_gains_its_postings_with_progress(pg_server):
    url = pg_server.new_database()
    records = list(synth.generate(200, seed=3))
    with PgPatentStore(url) as made:
        made.write_batch(records)
    with psycopg.connect(url, autocommit=True) as raw:  # as schema 2 wrote it
        raw.execute("DROP TABLE postings, stale_postings")
        raw.execute("DROP TRIGGER records_stale_postings ON records")
        raw.execute("ALTER TABLE records DROP COLUMN batch")
        raw.execute("UPDATE varnel_meta SET value = '2' WHERE key = 'schema'")
    said: list[str] = []
    with PgPatentStore(url, progress=said.append) as upgraded, PatentStore() as lite:
        assert said[0].startswith("正在更新伺服器資料庫格式") and said[-1] == "詞頻索引：200 / 200 筆"
        lite.write_batch(records)
        upgraded.write_batch(_rewritten(records[:20], "電池"))  # the upgraded entries go stale like any
        lite.write_batch(_rewritten(records[:20], "電池"))
        for command in RANKED:
            assert same(lite, upgraded, command), command


def test_a_collection_of_schema_4_gains_the_columns_of_other_languages_without_indexing_again(pg_server):
    url = pg_server.new_database()
    records = list(synth.generate(200, seed=6))
    with PgPatentStore(url) as made:
        made.write_batch(records)
        postings = _postings(made)
    with psycopg.connect(url, autocommit=True) as raw:  # as schema 4 wrote it
        raw.execute("ALTER TABLE records DROP COLUMN title_alt, DROP COLUMN abstract_alt")
        raw.execute("ALTER TABLE patent_tokens DROP COLUMN ti2, DROP COLUMN ab2")
        raw.execute("UPDATE varnel_meta SET value = '4' WHERE key = 'schema'")
    said: list[str] = []
    two = [dataclasses.replace(records[0], title_alt="SOLID BATTERY\nFESTKÖRPERBATTERIE", abstract_alt="A battery pack."),
           P("TWI9", "固態電池", title_alt="Solid battery")]
    with PgPatentStore(url, progress=said.append) as upgraded, PatentStore() as lite:
        assert said == ["正在更新伺服器資料庫格式（其他語言的專利名稱與摘要）…"] and _postings(upgraded) == postings
        lite.write_batch(records)
        assert [store.write_batch(two) for store in (lite, upgraded)] == [(1, 1, 0)] * 2
        for command in (*RANKED, "TI=solid", "festkörperbatterie", '"池 solid"', "battery ADJ/1 pack", "batteries"):
            assert same(lite, upgraded, command), command
        assert [h.record for h in upgraded.search("TI=solid").hits] == [h.record for h in lite.search("TI=solid").hits]
        assert upgraded.search("TI=solid").total == 2


def test_document_frequencies_from_the_postings_match_the_file_up_to_any_record(both):
    lite, pg = both
    tokens = ["装置", "电池", "battery", "bms", "zzz未見"]
    with pg.connection.transaction():
        for stale in (False, True):  # a row's lengths summed, and each entry checked
            pg._stale_entries = stale
            collection = PgCollection(pg.connection, pg, "varnel_df_check")
            for last_id in (None, 1, 999, 1000, 1001, 1999, 2000):
                for asked in (tokens, []):  # none: every common token counted in the sample
                    expected = SqliteCollection(lite._db).token_hits(asked, last_id)
                    assert collection.token_hits(asked, last_id) == expected, (stale, last_id)
