# Redis: the store several server processes share, on 127.0.0.1:6390 (Debian's redis-server,
# run as a child of no service manager), data in memory only. Database 0 is the development
# server's, 1 the test suite's. Sourced by scripts/stack with $root and $state set.
redis_port=6390
redis_dir="$state/redis"
mkdir -p "$redis_dir"
if ! redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1; then
  redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
    --dir "$redis_dir" --pidfile "$redis_dir/redis.pid" --logfile "$redis_dir/redis.log" \
    --daemonize yes >/dev/null
  for _ in $(seq 1 50); do
    redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null
echo "stack: Redis on 127.0.0.1:$redis_port"
