"""The management API's routes one by one, each with an answer it checks and its main refusal
(the index views are checked where the indexes are made: user_paths_vectors.py and
user_paths_graphs.py; large bodies in user_paths_kv.py). Each phase creates a column family
of its own, which the key-value area then fills; the second phase splits the shard of cf_user
that holds the keys the key-value area wrote under "split/" in the first phase.
"""
from user_paths_common import settled, until

ADMIN_ONLY = "admin role required"
SPLIT_AT = b"split/m"
NO_TOKEN = "missing Authorization header"


def family_name(phase):
    return "fam_" + phase.replace("-", "_")


def families(r):
    code, listed = r.rest.json("GET", "/api/v1/admin/column-families", token=r.admin_token)
    return {f["name"]: f for f in listed} if code == 200 else {}


def shards_of(r, family):
    code, shards = r.rest.json("GET", "/api/v1/admin/shards", token=r.admin_token)
    return sorted((s for s in shards if s["cf"] == family), key=lambda s: s["start_key"]) if code == 200 else []


def login_and_users(r):
    rest, admin = r.rest, r.admin_token
    name, password = r.endpoints["admin"]
    code, answer = rest.json("POST", "/api/v1/auth/login", {"username": name, "password": password})
    r.table([
        ("login answers a token alone", (code, list(answer) if code == 200 else answer), (200, ["token"])),
        ("login with a wrong password", rest.call("POST", "/api/v1/auth/login", {"username": name, "password": "x"}),
         (401, "invalid credentials")),
        ("login of an unknown user", rest.call("POST", "/api/v1/auth/login", {"username": "nobody", "password": "x"}),
         (401, "invalid credentials")),
    ])
    code, users = rest.json("GET", "/api/v1/admin/users", token=admin)
    r.check("list users", (code, sorted(users, key=lambda u: u["username"]) if code == 200 else users),
            (200, sorted([{"username": name, "role": "admin"}, {"username": r.endpoints["user"][0], "role": "user"}],
                         key=lambda u: u["username"])))
    carol = {"username": "carol", "password": "c-pw", "role": "user"}
    r.walk("a user made, used and removed", [
        ("create", lambda: rest.call("POST", "/api/v1/admin/users", carol, token=admin), (201, "")),
        ("log in", lambda: rest.login("carol", "c-pw") is not None, True),
        ("delete", lambda: rest.call("DELETE", "/api/v1/admin/users/carol", token=admin), (204, "")),
        ("log in again", lambda: rest.call("POST", "/api/v1/auth/login", {"username": "carol", "password": "c-pw"}),
         (401, "invalid credentials")),
    ])
    r.table([
        ("list users as a user", rest.call("GET", "/api/v1/admin/users", token=r.user_token), (403, ADMIN_ONLY)),
        ("create a user of role Admin",
         rest.call("POST", "/api/v1/admin/users", dict(carol, role="Admin"), token=admin),
         (400, "role must be 'admin' or 'user'")),
        ("delete an unknown user", rest.call("DELETE", "/api/v1/admin/users/carol", token=admin),
         (404, "user 'carol' not found")),
    ])


def views(r):
    rest, admin = r.rest, r.admin_token
    code, status = rest.json("GET", "/api/v1/admin/status", token=admin)
    r.check("status", (code, [(k, v) for k, v in status.items() if k != "meta_addr"] if code == 200 else status),
            (200, [("status", "ok"), ("version", "0.1.0")]))
    code, nodes = rest.json("GET", "/api/v1/admin/nodes", token=admin)
    want = [(i + 1, f"127.0.0.1:{port}") for i, port in enumerate(r.endpoints["nodes"])]
    r.check("nodes", sorted((n["node_id"], n["data_addr"]) for n in nodes) if code == 200 else (code, nodes), want)
    r.check("leader counts of the nodes agree with the shards", settled(lambda: leader_counts(r), "agree"), "agree")
    code, listed = rest.json("GET", "/api/v1/admin/column-families", token=admin)
    r.check("built-in families", sorted((f["name"], f["cf_id"], f["cf_type"]) for f in listed
                                        if f["name"] in ("cf_system", "cf_user")) if code == 200 else (code, listed),
            [("cf_system", 0, 0), ("cf_user", 1, 1)])
    r.table([
        (f"{path} without a token", rest.call("GET", f"/api/v1/admin/{path}"), (401, NO_TOKEN))
        for path in ("status", "shards", "nodes", "column-families", "vector-indexes", "graph-indexes", "stats")
    ] + [
        (f"{path} as a user", rest.call("GET", f"/api/v1/admin/{path}", token=r.user_token), (403, ADMIN_ONLY))
        for path in ("status", "shards", "nodes", "column-families", "vector-indexes", "graph-indexes", "stats")
    ] + [
        ("a malformed token", rest.call("GET", "/api/v1/admin/status", token="abc"),
         (401, "invalid JWT: InvalidToken")),
        ("another scheme", rest.call("GET", "/api/v1/admin/status", headers={"Authorization": "Basic abc"}),
         (401, "use 'Bearer <token>'")),
    ])


def leader_counts(r):
    """"agree" when the node view counts the shards that the shard view has each node lead;
    else what differs. Leaderships can move between the two reads: callers poll."""
    code, nodes = r.rest.json("GET", "/api/v1/admin/nodes", token=r.admin_token)
    code_shards, shards = r.rest.json("GET", "/api/v1/admin/shards", token=r.admin_token)
    if code != 200 or code_shards != 200:
        return code, code_shards
    counted = {n["node_id"]: n["leader_shard_count"] for n in nodes}
    led = {n["node_id"]: sum(s["leader_node"] == n["node_id"] for s in shards) for n in nodes}
    return "agree" if counted == led else (counted, led)


def stats(r):
    code, answer = r.rest.json("GET", "/api/v1/admin/stats", token=r.admin_token)
    if not r.check("stats", code, 200):
        return
    keys = sum(cf["key_count"] for node in answer["nodes"] for shard in node["shards"] for cf in shard["cf_stats"])
    r.table([
        ("stats name every node", sorted(n["node_id"] for n in answer["nodes"]), [1, 2, 3]),
        ("stats total keys", answer["total_keys"], keys),
        ("stats total disk", answer["total_disk_total_bytes"], sum(n["disk_total_bytes"] for n in answer["nodes"])),
    ])


def create_family(r):
    """This phase's family, with its refusals; the family's id goes into the state."""
    rest, admin, name = r.rest, r.admin_token, family_name(r.phase)
    code, created = rest.json("POST", "/api/v1/admin/column-families", {"name": name}, token=admin)
    if r.check(f"create family {name}", (code, code == 200 and [created[k] for k in ("name", "created_at", "cf_type")]),
               (200, [name, 0, 1])):
        r.state.setdefault("families", {})[name] = created["cf_id"]
    r.check(f"family {name} listed", until(lambda: name in families(r)), True)
    r.table([
        ("create it again", rest.call("POST", "/api/v1/admin/column-families", {"name": name}, token=admin),
         (409, f"column family '{name}' already exists")),
        ("create a family as a user",
         rest.call("POST", "/api/v1/admin/column-families", {"name": "u"}, token=r.user_token),
         (403, ADMIN_ONLY)),
        ("create a family without a name", rest.call("POST", "/api/v1/admin/column-families", {}, token=admin)[0], 422),
        # Names a family cannot have: nothing, and bytes that no listing or log can show.
        ("create a family with an empty name",
         rest.call("POST", "/api/v1/admin/column-families", {"name": ""}, token=admin)[0], 400),
        ("create a family with a control byte in its name",
         rest.call("POST", "/api/v1/admin/column-families", {"name": f"{name}\u0001x"}, token=admin)[0], 400),
    ])
    scratch = f"scratch_{name}"
    r.walk("a family created and dropped", [
        ("create", lambda: rest.call("POST", "/api/v1/admin/column-families", {"name": scratch}, token=admin)[0], 200),
        ("drop", lambda: rest.call("DELETE", f"/api/v1/admin/column-families/{scratch}", token=admin), (204, "")),
        ("gone from the list", lambda: until(lambda: scratch not in families(r)), True),
        ("drop as a user", lambda: rest.call("DELETE", f"/api/v1/admin/column-families/{name}", token=r.user_token),
         (403, ADMIN_ONLY)),
    ])


def split_routes(r):
    rest, admin = r.rest, r.admin_token
    user = shards_of(r, "cf_user")
    shard = user[0]["id"] if user else 0
    r.table([
        ("split with a key that is not hexadecimal",
         rest.call("POST", f"/api/v1/admin/shards/{shard}/split", {"split_key_hex": "zz"}, token=admin),
         (400, "invalid split_key_hex: Invalid character 'z' at position 0")),
        ("split with an odd number of digits",
         rest.call("POST", f"/api/v1/admin/shards/{shard}/split", {"split_key_hex": "abc"}, token=admin),
         (400, "invalid split_key_hex: Odd number of digits")),
        ("split an unknown shard",
         rest.call("POST", "/api/v1/admin/shards/999999/split", {"split_key_hex": "61"}, token=admin),
         (404, "shard 999999 not found")),
        ("split at a key outside the shard", rest.call("POST", f"/api/v1/admin/shards/{shard}/split",
                                                      {"split_key_hex": ""}, token=admin)[0], 400),
        ("split a shard id that is not a number",
         rest.call("POST", "/api/v1/admin/shards/abc/split", {"split_key_hex": "61"}, token=admin),
         (400, "Invalid URL: Cannot parse `abc` to a `u64`")),
        ("split as a user",
         rest.call("POST", f"/api/v1/admin/shards/{shard}/split", {"split_key_hex": "61"}, token=r.user_token),
         (403, ADMIN_ONLY)),
        ("transfer a leadership as a user",
         rest.call("POST", f"/api/v1/admin/shards/{shard}/transfer-leader", {"new_leader": 2}, token=r.user_token),
         (403, ADMIN_ONLY)),
    ])
    code, text = rest.call("POST", f"/api/v1/admin/shards/{shard}/transfer-leader", {"new_leader": 2}, token=admin)
    r.check("transfer a leadership", (code, text.startswith("leader transfer is not supported")), (501, True))
    code, text = rest.call("POST", "/api/v1/admin/cluster/rebalance", token=admin)
    if rebalance_needs_moves(r):
        r.check("rebalance an unbalanced cluster", (code, text.startswith("rebalance needs")), (501, True))
    else:
        r.check("rebalance a balanced cluster", (code, text),
                (200, '{"moves":0,"message":"cluster is already balanced"}'))
    r.check("rebalance as a user", rest.call("POST", "/api/v1/admin/cluster/rebalance", token=r.user_token),
            (403, ADMIN_ONLY))


def rebalance_needs_moves(r):
    """Whether the leadership plan has a first move: the most loaded node leads a Normal shard
    that the least loaded one replicates, and their loads differ by more than one."""
    _, nodes = r.rest.json("GET", "/api/v1/admin/nodes", token=r.admin_token)
    _, shards = r.rest.json("GET", "/api/v1/admin/shards", token=r.admin_token)
    if len(nodes) < 2:
        return False
    normal = [s for s in shards if s["status"] == "Normal"]
    load = {n["node_id"]: 0 for n in nodes}
    for s in normal:
        load[s["leader_node"]] = load.get(s["leader_node"], 0) + 1
    most = min(load, key=lambda n: (-load[n], n))
    least = min(load, key=lambda n: (load[n], n))
    if most == least or load[least] + 1 >= load[most]:
        return False
    return any(s["leader_node"] == most and least in s["replicas"] for s in normal)


def split_user_family(r):
    """Splits the shard of cf_user that holds the keys under "split/" (which the first phase
    wrote, and every later phase reads back) in the middle of them."""
    key = SPLIT_AT.hex()
    holding = [s for s in shards_of(r, "cf_user") if s["start_key"] <= key and (not s["end_key"] or key < s["end_key"])]
    if not r.check("a shard of cf_user holds the split key", len(holding), 1):
        return
    shard = holding[0]
    r.check("split cf_user", r.rest.call("POST", f"/api/v1/admin/shards/{shard['id']}/split", {"split_key_hex": key},
                                         token=r.admin_token), (204, ""))
    r.check("cf_user split in two", until(lambda: any(s["start_key"] == key for s in shards_of(r, "cf_user"))), True)


def kv_routes(r):
    rest, token = r.rest, r.user_token
    key = f"rest/{r.phase}"
    r.walk("key-value routes", [
        ("put", lambda: rest.call("POST", "/api/v1/kv/put", {"cf": 1, "key": key, "value": "v"}, token=token),
         (204, "")),
        ("get", lambda: rest.call("POST", "/api/v1/kv/get", {"cf": 1, "key": key}, token=token),
         (200, '{"found":true,"value":"v"}')),
        ("merge", lambda: rest.call("POST", "/api/v1/kv/merge", {"cf": 1, "key": key, "value": "+m"}, token=token),
         (204, "")),
        ("get merged", lambda: rest.call("POST", "/api/v1/kv/get", {"cf": 1, "key": key}, token=token),
         (200, '{"found":true,"value":"v+m"}')),
        ("delete", lambda: rest.call("POST", "/api/v1/kv/delete", {"cf": 1, "key": key}, token=token), (204, "")),
        ("get deleted", lambda: rest.call("POST", "/api/v1/kv/get", {"cf": 1, "key": key}, token=token),
         (200, '{"found":false,"value":null}')),
    ])
    body = {"cf": 4242, "key": "k", "value": "v"}
    r.table([
        (f"{route} in an unknown family", rest.call("POST", f"/api/v1/kv/{route}", body, token=token),
         (502, "unknown column family id 4242")) for route in ("put", "get", "delete", "merge")
    ] + [
        (f"{route} without a token", rest.call("POST", f"/api/v1/kv/{route}", body), (401, NO_TOKEN))
        for route in ("put", "get", "delete", "merge")
    ] + [
        ("a body that is not JSON", rest.call("POST", "/api/v1/kv/get", "{", token=token)[0], 400),
        ("a body of another type", rest.call("POST", "/api/v1/kv/get", {"cf": 1}, token=token,
                                             content_type="text/plain"),
         (415, "Expected request with `Content-Type: application/json`")),
        ("a body without its key", rest.call("POST", "/api/v1/kv/get", {"cf": 1}, token=token)[0], 422),
        ("a body with a negative family", rest.call("POST", "/api/v1/kv/get", {"cf": -1, "key": "k"}, token=token)[0],
         422),
    ])


def http_surface(r):
    rest = r.rest

    def scraped():
        """The scrape, once it holds the series the gateway aggregates from the nodes' stats
        (they appear after its first collection)."""
        answer = rest.request("GET", "/api/v1/metrics/raw")
        return answer if "zududor_" in answer[1] else None

    code, text, response = until(scraped) or rest.request("GET", "/api/v1/metrics/raw")
    r.check("raw metrics without a token", (code, response.getheader("Content-Type"), "zududor_" in text),
            (200, "text/plain; version=0.0.4; charset=utf-8", True))
    code, text, _ = rest.request("HEAD", "/api/v1/metrics/raw")
    r.check("HEAD of a GET route", (code, text), (200, ""))
    code, _, response = rest.request("PUT", "/api/v1/admin/status", token=r.admin_token)
    r.check("a route with another method", (code, response.getheader("Allow")), (405, "GET,HEAD"))
    r.check("a path no route serves", rest.call("GET", "/api/v1/nothing/here")[0], 404)


def run(r):
    if r.phase == "fresh":
        login_and_users(r)
        views(r)
        split_routes(r)
        kv_routes(r)
        http_surface(r)
    if r.phase == "node-restarted":
        split_user_family(r)
    if r.phase == "cluster-restarted":
        views(r)
        kv_routes(r)
    stats(r)
    create_family(r)
