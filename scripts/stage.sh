# Stage lines for the long scripts: "== <stage>" when one starts and, when
# the next starts (or stage_done is called), how long it took, so a first
# build that runs for minutes shows where it is. Sourced, not run.
_stage_name=""
_stage_start=$(date +%s)
_stages_start=$_stage_start
stage_done() {
  local now
  now=$(date +%s)
  if [ -n "$_stage_name" ]; then echo "== $_stage_name: done in $((now - _stage_start)) s"; fi
  _stage_name=""
  _stage_start=$now
}
stage() {
  stage_done
  _stage_name="$1"
  echo "== $1"
}
stages_total() {
  stage_done
  echo "== all done in $(( $(date +%s) - _stages_start )) s"
}
