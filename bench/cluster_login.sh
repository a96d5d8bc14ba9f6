# Sourced by the benchmark scripts that start a local cluster with scripts/cluster, whose
# gateway serves only clients with a token (gRPC: "authorization: Bearer <token>", Redis: AUTH
# <token>) and whose catalogue and storage nodes serve only callers with the cluster secret of
# its folder (FOLDER/cluster-secret, passed in ZUDUDOR_CLUSTER_SECRET).

# cluster_token REST_PORT PID LOG: a token for the gateway's default user (admin, as
# scripts/cluster prints) from the login endpoint on REST_PORT, asked until it answers (two
# minutes at most); exits showing LOG when process PID ends first.
cluster_token() {
  local token=""
  for ((attempt = 0; attempt < 1200; attempt++)); do
    token=$(curl -s -H 'Content-Type: application/json' -d '{"username":"admin","password":"vorpk"}' \
      "http://127.0.0.1:$1/api/v1/auth/login" 2>/dev/null | sed -n 's/^{"token":"\([^"]*\)"}$/\1/p')
    [[ -n "$token" ]] && break
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$token" ]] || { echo "$(basename "$0"): the gateway on port $1 gave no token within two minutes" >&2; exit 1; }
  echo "$token"
}
