"""A throw-away PostgreSQL server for the tests and benchmarks (a pytest plugin).

`initdb` into a temporary folder, the server on a free loopback port, stopped
and removed at the end. initdb refuses to run as root, so as root the server
runs as Debian's `postgres` user (through runuser). A machine without the
server binaries fails the run: the PostgreSQL store is tested against a real
server or not at all.

Fixtures: `pg_server` (the session's server), `pg_url` (a fresh, empty
database per test, owned by an ordinary role with a password).
"""

from __future__ import annotations

import glob
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

SUPERUSER = "postgres"
ROLE, PASSWORD = "varnel", "s3cret-Pässword"
_DATABASES = itertools.count(1)
# The server's programs run without the sanitizer build's preloaded runtime
# (initdb's bootstrap server hangs under it) and within a time limit.
_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}
_TOOL_SECONDS = 180


def _binaries() -> Path:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if found:
        return Path(found[-1]).parent
    initdb = shutil.which("initdb")
    if initdb is None:
        raise RuntimeError("PostgreSQL is not installed (initdb not found): run scripts/setup.sh")
    return Path(initdb).parent


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """A PostgreSQL server in its own temporary folder."""

    def __init__(self, durable: bool = False) -> None:
        """durable=False (tests): no fsync, as nothing needs to survive a crash."""
        self.bin = _binaries()
        self.folder = Path(tempfile.mkdtemp(prefix="varnel-pg-"))
        self.port = _free_port()
        self.as_user: list[str] = []
        if os.geteuid() == 0:
            self.as_user = ["runuser", "-u", "postgres", "--"]
            shutil.chown(self.folder, "postgres")
        self.data = self.folder / "data"
        password_file = self.folder / "superuser-password"
        password_file.write_text(PASSWORD)
        if self.as_user:
            shutil.chown(password_file, "postgres")
        self._run(
            "initdb", "-D", str(self.data), "-U", SUPERUSER, "--pwfile", str(password_file), "-E", "UTF8",
            "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256",
        )
        with open(self.folder / "server.log", "wb") as log:  # the child keeps its own copy
            self.process = subprocess.Popen(
                [*self.as_user, str(self.bin / "postgres"), "-D", str(self.data), "-p", str(self.port),
                 "-c", "listen_addresses=127.0.0.1", "-c", f"unix_socket_directories={self.folder}",
                 "-c", "max_connections=60", *([] if durable else ["-c", "fsync=off", "-c", "full_page_writes=off"])],
                stdout=subprocess.DEVNULL, stderr=log, env=_ENV,
            )
        self._wait()
        self.sql(f"CREATE ROLE {ROLE} LOGIN PASSWORD '{PASSWORD}'")

    def _run(self, program: str, *args: str) -> str:
        done = subprocess.run(
            [*self.as_user, str(self.bin / program), *args], capture_output=True, text=True, env=_ENV, timeout=_TOOL_SECONDS
        )
        if done.returncode != 0:
            raise RuntimeError(f"{program} failed: {done.stderr.strip()}")
        return done.stdout

    def _wait(self) -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the PostgreSQL server stopped at start: " + (self.folder / "server.log").read_text())
            ready = subprocess.run(
                [str(self.bin / "pg_isready"), "-h", "127.0.0.1", "-p", str(self.port)],
                capture_output=True, env=_ENV, timeout=_TOOL_SECONDS,
            )
            if ready.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the PostgreSQL server did not start within 60 s")

    def sql(self, statement: str, database: str = "postgres") -> str:
        """Run one statement as the superuser (over the server's own socket)."""
        return self._run("psql", "-h", str(self.folder), "-p", str(self.port), "-U", SUPERUSER, "-d", database,
                         "-v", "ON_ERROR_STOP=1", "-qAtc", statement)

    def url(self, database: str, user: str = ROLE, password: str = PASSWORD) -> str:
        return f"postgresql://{user}:{password}@127.0.0.1:{self.port}/{database}"

    def new_database(self) -> str:
        """A fresh database owned by the ordinary role; returns its URL."""
        name = f"patents_{os.getpid()}_{next(_DATABASES)}"
        self.sql(f"CREATE DATABASE {name} OWNER {ROLE}")
        self.sql(f"ALTER SCHEMA public OWNER TO {ROLE}", name)
        return self.url(name)

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def pg_server():
    server = Server()
    yield server
    server.stop()


@pytest.fixture()
def pg_url(pg_server) -> str:
    return pg_server.new_database()


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def new_store(request):
    """Opens empty stores of one kind: the store tests run once per store."""
    from varnel_host.pg_store import PgPatentStore
    from varnel_host.store import PatentStore

    opened = []

    def make():
        if request.param == "sqlite":
            store = PatentStore()
        else:
            store = PgPatentStore(request.getfixturevalue("pg_server").new_database())
        opened.append(store)
        return store

    yield make
    for store in opened:
        store.close()
