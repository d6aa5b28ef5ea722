#!/usr/bin/env python3
"""Writes a realistic JSON-lines application event log, deterministically.

One compact JSON object per line, as structured loggers write them (no white
space, UTF-8 text as is): a microsecond timestamp that moves forward with
bursts and pauses, a level, the service, host and process, trace and span ids,
then an event-type-specific body with nested objects and arrays (HTTP
requests, database queries, cache lookups, background jobs, logins, payment
and queue events). Optional fields come and go the way they do in real logs:
a user on authenticated requests, an error object with a stack on failures,
retry counts, feature flags, geo data on logins. About one line in 5,000 is
plain text from a crashing process (a traceback line), as it happens when a
service writes its log to standard output.

  bench/events_gen.py [--lines 2000000] [--seed 42] [-o events.jsonl]

The same --lines and --seed always give the same bytes.
"""
import argparse
import datetime
import json
import random
import sys

START = datetime.datetime(2024, 3, 1, 12, 0, 0)
SERVICES = {
    "api-gateway": ["gw-01", "gw-02", "gw-03", "gw-04"],
    "checkout": ["checkout-7f9c-1", "checkout-7f9c-2"],
    "catalog": ["catalog-a1", "catalog-a2", "catalog-a3"],
    "auth": ["auth-0", "auth-1"],
    "payments": ["pay-eu-1", "pay-us-1"],
    "search": ["search-0", "search-1", "search-2", "search-3", "search-4"],
    "notifier": ["notify-1"],
    "scheduler": ["sched-1"],
}
LEVELS = [("INFO", 80), ("DEBUG", 9), ("WARN", 8), ("ERROR", 3)]
ROUTES = [
    ("GET", "/api/v2/products/{id}"), ("GET", "/api/v2/products"), ("GET", "/api/v2/search"),
    ("POST", "/api/v2/cart/{id}/items"), ("DELETE", "/api/v2/cart/{id}/items/{id2}"), ("POST", "/api/v2/checkout"),
    ("GET", "/api/v2/orders/{id}"), ("GET", "/api/v2/users/{id}/orders"), ("POST", "/api/v2/login"),
    ("GET", "/healthz"), ("PUT", "/api/v2/users/{id}/address"), ("GET", "/static/app.{hash}.js"),
]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_3) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.3 Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_3 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
    "okhttp/4.12.0", "python-requests/2.31.0", "kube-probe/1.29", "curl/8.5.0",
]
TABLES = ["orders", "order_items", "products", "users", "carts", "payments", "inventory", "sessions"]
ERRORS = [
    ("TimeoutError", "upstream request timed out after {n} ms"),
    ("ConnectionResetError", "connection reset by peer"),
    ("ValidationError", "field '{f}' is invalid"),
    ("PaymentDeclined", "card declined: insufficient funds"),
    ("DeadlockDetected", "deadlock detected while waiting for ShareLock on transaction {n}"),
]
FIELDS = ["email", "postcode", "quantity", "sku", "phone", "country"]
FRAMES = ["app/handlers.py", "app/service.py", "app/db.py", "lib/http/client.py", "lib/retry.py"]
FIRST = ["Anna", "Ben", "Chloé", "Dmitri", "Emma", "Farid", "Grace", "Hiroshi", "Inès", "José", "Kai", "Léa", "Mohammed",
         "Nora", "Olu", "Priya", "Quinn", "Rafael", "Søren", "Tomás", "Uma", "Wei", "Yara", "Zoë"]
LAST = ["Smith", "Müller", "García", "Rossi", "Nowak", "Kim", "Nguyen", "Okafor", "Silva", "Johansson", "Dubois",
        "Yılmaz", "Kowalski", "Tanaka", "Novak"]
CITIES = [("DE", "Berlin"), ("FR", "Paris"), ("US", "New York"), ("US", "Austin"), ("GB", "London"), ("JP", "Tokyo"),
          ("BR", "São Paulo"), ("IN", "Bengaluru"), ("PL", "Kraków"), ("SE", "Malmö")]
FLAGS = ["new_checkout", "fast_search", "dark_mode", "one_click", "recs_v2"]
# One long-running process per host.
PIDS = {h: 1000 + (sum(map(ord, h)) * 7919) % 60000 for hosts in SERVICES.values() for h in hosts}
JOBS = ["reindex-products", "send-digest", "expire-carts", "rebuild-sitemap", "settle-payments"]


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.random() * total
    for v, w in pairs:
        x -= w
        if x < 0:
            return v
    return pairs[-1][0]


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.t = 0  # microseconds since START
        self.users = {}
        self.request_id = 10_000_000

    def timestamp(self):
        r = self.rng
        # Mostly bursts a few milliseconds apart, now and then a pause.
        self.t += int(r.expovariate(1 / 900)) if r.random() < 0.97 else r.randrange(50_000, 3_000_000)
        return (START + datetime.timedelta(microseconds=self.t)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")

    def user(self):
        r = self.rng
        # A few heavy users and a long tail.
        uid = int(r.paretovariate(1.2) * 1000) % 500_000 + 1
        u = self.users.get(uid)
        if u is None:
            first, last = r.choice(FIRST), r.choice(LAST)
            u = {"id": uid, "name": f"{first} {last}", "email": f"{first.lower()}.{last.lower()}{uid}@example.com",
                 "roles": ["customer"] + (["admin"] if uid % 997 == 0 else []) + (["beta"] if uid % 7 == 0 else [])}
            if len(self.users) < 200_000:
                self.users[uid] = u
        return u

    def ids(self, body):
        r = self.rng
        body["trace_id"] = f"{r.getrandbits(128):032x}"
        body["span_id"] = f"{r.getrandbits(64):016x}"

    def error(self, level):
        r = self.rng
        kind, text = r.choice(ERRORS)
        err = {"type": kind, "message": text.format(n=r.randrange(100, 30000), f=r.choice(FIELDS))}
        if level == "ERROR":
            err["stack"] = [f"{f}:{r.randrange(10, 900)}" for f in r.sample(FRAMES, r.randrange(2, 5))]
        return err

    def http(self, rec, level):
        r = self.rng
        method, route = r.choice(ROUTES)
        path = route.replace("{id}", str(r.randrange(1, 2_000_000))).replace("{id2}", str(r.randrange(1, 50)))
        path = path.replace("{hash}", f"{r.getrandbits(32):08x}")
        status = {"ERROR": r.choice([500, 502, 503, 504]), "WARN": r.choice([400, 401, 404, 409, 429])}.get(
            level, 304 if path.startswith("/static") and r.random() < 0.6 else (201 if method == "POST" else 200))
        self.request_id += 1
        http = {"method": method, "path": path, "status": status,
                "duration_ms": round(r.lognormvariate(3, 1.1), 3), "bytes_out": int(r.lognormvariate(8, 1.5)),
                "client_ip": f"{r.choice([10, 172, 192])}.{r.randrange(256)}.{r.randrange(256)}.{r.randrange(1, 255)}",
                "request_id": f"req-{self.request_id}"}
        if rec["service"] == "api-gateway":
            http["user_agent"] = r.choice(AGENTS)
        if path.startswith("/api/v2/search"):
            http["query"] = {"q": r.choice(["shoes", "red dress", "laptop 16gb", "café table", "usb-c"]),
                             "page": r.randrange(1, 6), "filters": r.sample(["in_stock", "sale", "prime", "new"],
                                                                            r.randrange(0, 3))}
        rec["http"] = http
        if not path.startswith(("/healthz", "/static")) and r.random() < 0.8:
            u = self.user()
            rec["user"] = {"id": u["id"], "roles": u["roles"]}
        if r.random() < 0.15:
            rec["flags"] = r.sample(FLAGS, r.randrange(1, 3))

    def db(self, rec, level):
        r = self.rng
        table = r.choice(TABLES)
        op = r.choice(["select", "select", "select", "insert", "update", "delete"])
        rec["db"] = {"system": "postgresql", "operation": op, "table": table,
                     "statement": f"{op.upper()} ... FROM {table} WHERE id = $1" if op == "select"
                     else f"{op.upper()} {table} ...", "rows": r.randrange(0, 500) if op == "select" else 1,
                     "duration_ms": round(r.lognormvariate(1, 1), 3), "pool": {"in_use": r.randrange(1, 20), "max": 20}}

    def cache(self, rec, level):
        r = self.rng
        hit = r.random() < 0.85
        rec["cache"] = {"key": f"product:{r.randrange(1, 2_000_000)}:v{r.randrange(1, 4)}", "hit": hit,
                        "ttl_s": r.choice([60, 300, 3600]), "node": f"redis-{r.randrange(3)}"}
        if not hit:
            rec["cache"]["fill_ms"] = round(r.lognormvariate(2, 0.8), 3)

    def job(self, rec, level):
        r = self.rng
        rec["job"] = {"name": r.choice(JOBS), "run_id": r.randrange(1, 10**6), "attempt": 1 + (r.random() < 0.1),
                      "items": r.randrange(0, 100_000), "elapsed_s": round(r.lognormvariate(2, 1), 2)}

    def login(self, rec, level):
        r = self.rng
        u = self.user()
        country, city = r.choice(CITIES)
        rec["auth"] = {"user_id": u["id"], "email": u["email"], "method": r.choice(["password", "oauth", "passkey"]),
                       "success": level not in ("WARN", "ERROR"), "mfa": r.random() < 0.4,
                       "geo": {"country": country, "city": city, "lat": round(r.uniform(-60, 70), 4),
                               "lon": round(r.uniform(-170, 170), 4)}}

    def payment(self, rec, level):
        r = self.rng
        u = self.user()
        items = [{"sku": f"SKU-{r.randrange(10000, 99999)}", "qty": r.randrange(1, 4),
                  "price": round(r.uniform(2, 400), 2)} for _ in range(r.randrange(1, 5))]
        rec["payment"] = {"order_id": r.randrange(10**7, 10**8), "user_id": u["id"],
                          "amount": round(sum(i["qty"] * i["price"] for i in items), 2),
                          "currency": r.choice(["EUR", "EUR", "USD", "GBP"]), "provider": r.choice(["stripe", "adyen"]),
                          "items": items}

    def queue(self, rec, level):
        r = self.rng
        rec["queue"] = {"topic": r.choice(["orders.created", "orders.paid", "emails.outbox", "inventory.updated"]),
                        "partition": r.randrange(12), "offset": r.randrange(10**6, 10**9), "lag": r.randrange(0, 500),
                        "consumer_group": "cg-" + rec["service"]}

    EVENTS = {
        "api-gateway": [("http_request", http, 10)],
        "checkout": [("http_request", http, 5), ("db_query", db, 3), ("payment_attempt", payment, 2), ("queue_publish", queue, 1)],
        "catalog": [("http_request", http, 4), ("db_query", db, 3), ("cache_lookup", cache, 6)],
        "auth": [("login", login, 6), ("http_request", http, 2)],
        "payments": [("payment_attempt", payment, 5), ("db_query", db, 2), ("queue_publish", queue, 2)],
        "search": [("http_request", http, 5), ("cache_lookup", cache, 3)],
        "notifier": [("queue_consume", queue, 5), ("job_run", job, 1)],
        "scheduler": [("job_run", job, 1)],
    }
    SERVICE_WEIGHTS = [("api-gateway", 30), ("checkout", 10), ("catalog", 20), ("auth", 6), ("payments", 5),
                       ("search", 20), ("notifier", 6), ("scheduler", 3)]
    MESSAGES = {"http_request": "request completed", "db_query": "query executed", "cache_lookup": "cache lookup",
                "job_run": "job finished", "login": "user login", "payment_attempt": "payment processed",
                "queue_publish": "message published", "queue_consume": "message consumed"}

    def line(self):
        r = self.rng
        if r.random() < 0.0002:
            return f'  File "/srv/app/{r.choice(FRAMES)}", line {r.randrange(10, 900)}, in handle'
        service = weighted(r, self.SERVICE_WEIGHTS)
        event, fill, _ = weighted(r, [((e, f, w), w) for e, f, w in self.EVENTS[service]])
        level = weighted(r, LEVELS)
        host = r.choice(SERVICES[service])
        rec = {"ts": self.timestamp(), "level": level, "service": service, "host": host, "pid": PIDS[host],
               "event": event}
        self.ids(rec)
        fill(self, rec, level)
        if level in ("WARN", "ERROR"):
            rec["error"] = self.error(level)
            if r.random() < 0.5:
                rec["retry"] = r.randrange(1, 4)
        rec["msg"] = self.MESSAGES[event] if level != "ERROR" else self.MESSAGES[event].replace(
            "completed", "failed").replace("executed", "failed").replace("processed", "failed")
        return json.dumps(rec, separators=(",", ":"), ensure_ascii=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=2_000_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("-o", "--output", help="output file (default: standard output)")
    args = ap.parse_args()
    g = Generator(args.seed)
    out = open(args.output, "wb") if args.output else sys.stdout.buffer
    try:
        batch = []
        for _ in range(args.lines):
            batch.append(g.line())
            if len(batch) == 10000:
                out.write(("\n".join(batch) + "\n").encode("utf-8"))
                batch.clear()
        if batch:
            out.write(("\n".join(batch) + "\n").encode("utf-8"))
    finally:
        if out is not sys.stdout.buffer:
            out.close()


if __name__ == "__main__":
    main()
