"""What the stock-client drivers of the end-to-end tests share: polling a condition of the
cluster, recording failed cases, and gRPC calls answered as (status code name, payload).

A driver reports every entry of `failures` at its end and fails when there is any.
"""
import time

import grpc

PATIENCE = 60  # seconds a condition of the cluster may take to hold, and a call to answer
failures = []


def until(condition, patience=PATIENCE, pause=0.02):
    """Polls condition() until it returns a true value or `patience` seconds pass; its last value."""
    deadline = time.monotonic() + patience
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(pause)


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def call(method, request, metadata=()):
    """("OK", response) or (status code name, details)."""
    try:
        return "OK", method(request, timeout=PATIENCE, metadata=tuple(metadata or ()) or None)
    except grpc.RpcError as error:
        return error.code().name, error.details()


def status(method, request, metadata=()):
    """call() without the response: ("OK", "") or (status code name, details)."""
    code, answer = call(method, request, metadata)
    return (code, "") if code == "OK" else (code, answer)
