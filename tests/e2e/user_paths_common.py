"""What the areas of the user-path driver (user_paths.py) share: the cluster's endpoints and
accounts, the state that one phase leaves to the next, calls through the stock clients, and
the record of the cases.

A case is a name, what came back and what should have. Areas group their cases in tables and
report each failed case with both; a walk (a sequence of calls where each builds on the one
before) stops at its first failed step, since the steps after it would only repeat its cause.
"""
import http.client
import json
import os
import threading

import grpc
import zududor_pb2_grpc as pb_grpc

from stock_client import PATIENCE, until  # noqa: F401  (until is the areas' too)
OK = ("OK", "")
PHASES = ("fresh", "node-restarted", "cluster-restarted")
UNAUTHENTICATED = ("UNAUTHENTICATED", "missing Authorization header")


def settled(thunk, want, patience=PATIENCE):
    """thunk() once it equals `want`, or its last value after `patience` seconds: for what a
    program that has just started may not serve yet."""
    value = None

    def holds():
        nonlocal value
        value = thunk()
        return value == want

    until(holds, patience)
    return value


def all_until(conditions, patience=PATIENCE):
    """until() for each of `conditions` at once; their last values, in order."""
    values = [None] * len(conditions)

    def poll(i):
        values[i] = until(conditions[i], patience)

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(len(conditions))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return values


def written(send, took_effect=lambda: False, done=OK, patience=PATIENCE):
    """send()'s answer, for a write as a client makes it while leaderships may move: a write
    whose outcome a leader change left unknown (its answer names "leadership lost") is sent
    again only when took_effect() shows that it did not take effect (a write that may be made
    twice keeps the default); `done` once it did. Any other answer is the write's own."""
    answers = []

    def known():
        answers.append(send())
        if "leadership lost" not in repr(answers[-1]):
            return True
        if took_effect():
            answers.append(done)
            return True
        return False

    until(known, patience)
    return answers[-1]


def call(method, request, metadata=None, timeout=PATIENCE):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=timeout, metadata=metadata)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def status(answer):
    """An answer of call() as (code, details), "" for OK."""
    return OK if answer[0] == "OK" else answer


def view(answer, project):
    """An answer of call() as project(response) when OK, else as (code, details)."""
    return project(answer[1]) if answer[0] == "OK" else answer


class Rest:
    """The management API through http.client; answers are (status, body as text)."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, token=None, content_type="application/json", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = f"Bearer {token}"
        if body is not None:
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
            if content_type:
                sent["Content-Type"] = content_type
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace"), response
        finally:
            connection.close()

    def call(self, method, path, body=None, token=None, **options):
        code, text, _ = self.request(method, path, body, token, **options)
        return code, text

    def json(self, method, path, body=None, token=None):
        """(status, decoded JSON) for a 200 answer, else (status, body text)."""
        code, text = self.call(method, path, body, token)
        return (code, json.loads(text)) if code == 200 else (code, text)

    def login(self, user, password):
        """A bearer token, or None (also while the API does not answer yet)."""
        try:
            code, answer = self.json("POST", "/api/v1/auth/login", {"username": user, "password": password})
        except OSError:
            return None
        return answer["token"] if code == 200 else None


class Run:
    """One phase of the driver: endpoints, tokens, state, and the cases it ran."""

    def __init__(self, folder, phase):
        self.folder = folder
        self.phase = phase
        with open(os.path.join(folder, "endpoints.json")) as f:
            self.endpoints = json.load(f)
        self.state_file = os.path.join(folder, "state.json")
        self.state = {}
        if os.path.exists(self.state_file):
            with open(self.state_file) as f:
                self.state = json.load(f)
        self.area = ""
        self.cases = {}
        self.failures = []
        self.rest = Rest(self.endpoints["rest"])
        # Default channel settings: what a client gets without asking for more.
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.endpoints['gateway']}")
        self.gateway = pb_grpc.ZududOrStub(self.channel)
        self.agents = pb_grpc.AgentStateServiceStub(self.channel)
        self.node_channels = [grpc.insecure_channel(f"127.0.0.1:{port}") for port in self.endpoints["nodes"]]
        self.nodes = [pb_grpc.ZududOrStub(channel) for channel in self.node_channels]
        admin, user = self.endpoints["admin"], self.endpoints["user"]
        self.admin_token = until(lambda: self.rest.login(*admin))
        self.user_token = self.rest.login(*user)
        self.auth = [("authorization", f"Bearer {self.admin_token}")]

    # ---- cases ----

    def check(self, case, got, want):
        """One case: `got` must equal `want`."""
        self.cases[self.area] = self.cases.get(self.area, 0) + 1
        if got != want:
            self.failures.append(f"[{self.phase}] {self.area}: {case}: got {shown(got)}, want {shown(want)}")
            return False
        return True

    def table(self, rows):
        """Cases of (name, got, want); the number that held."""
        return sum(self.check(name, got, want) for name, got, want in rows)

    def walk(self, name, steps):
        """Steps of (step name, thunk, want) run in order until the first that fails; a want
        that is a function is called after the thunk, for values the steps before made."""
        for step, thunk, want in steps:
            try:
                got = thunk()
                if callable(want):
                    want = want()
            except Exception as error:  # a step that cannot run, for what an earlier phase left
                got, want = f"raised {error!r}", "the step to run"
            if not self.check(f"{name}: {step}", got, want):
                return False
        return True

    # ---- calls ----

    def grpc(self, method, request, **options):
        """A call with the admin's bearer token."""
        return call(method, request, metadata=self.auth, **options)

    def save(self):
        with open(self.state_file, "w") as f:
            json.dump(self.state, f, indent=1, sort_keys=True)

    def close(self):
        self.channel.close()
        for channel in self.node_channels:
            channel.close()


def shown(value, limit=300):
    """repr(value), cut to `limit` characters: a failed case of a large value stays readable."""
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def b(text):
    return text.encode() if isinstance(text, str) else text

