# TarvioAI self-update: replaces the application's executable once the running copy has exited.
# The application fills the plan into the one slot below, starts this script and waits until the
# state file says "ready" (or "completed", or "failed:<reason>"). The cancel file stops the update
# at the next cancel test. Any failure after the old executable was moved aside puts it back.
$ErrorActionPreference = 'Stop'
$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules') + [IO.Path]::PathSeparator + $env:PSModulePath
$plan = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__UPDATE_PLAN_BASE64__')) | ConvertFrom-Json
$utf8NoBom = New-Object System.Text.UTF8Encoding($false)
$backupMoved = $false
$installed = $false
$pathsValidated = $false
$exitCode = 0

function Write-UpdateLog([string]$Message) {
  $line = '[' + (Get-Date).ToString('yyyy-MM-ddTHH:mm:ss.fffffffzzz') + '] ' + $Message + [Environment]::NewLine
  [IO.File]::AppendAllText($plan.log, $line, $utf8NoBom)
}

function Write-UpdateState([string]$Text) {
  [IO.File]::WriteAllText($plan.state, $Text, $utf8NoBom)
}

function Assert-NotCanceled {
  if (Test-Path -LiteralPath $plan.cancel) { throw '主程序已取消本次升级' }
}

function Get-UpdateHash([string]$Path) {
  return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

function Move-WithRetry([string]$From, [string]$To) {
  for ($attempt = 1; $attempt -le 30; $attempt++) {
    try {
      [IO.File]::Move($From, $To)
      return
    } catch {
      if ($attempt -eq 30) { throw }
      Start-Sleep -Milliseconds 500
    }
  }
}

try {
  Write-UpdateLog ('updater started. SRC="' + $plan.source + '" DST="' + $plan.destination + '" PID=' + $plan.parentPID)
  Assert-NotCanceled

  $destinationFull = [IO.Path]::GetFullPath($plan.destination)
  $targetDir = [IO.Path]::GetDirectoryName($destinationFull)
  foreach ($candidate in @($plan.currentExecutable, $plan.newFile, $plan.backup)) {
    $folder = [IO.Path]::GetDirectoryName([IO.Path]::GetFullPath($candidate))
    if (-not [string]::Equals($folder, $targetDir, [StringComparison]::OrdinalIgnoreCase)) {
      throw '升级目标路径不属于当前应用目录'
    }
  }
  $pathsValidated = $true

  if (-not (Test-Path -LiteralPath $plan.source -PathType Leaf)) { throw '升级包不存在' }
  [IO.File]::Copy($plan.source, $plan.newFile, $false)
  if ((Get-UpdateHash $plan.newFile) -ne $plan.sha256) { throw '升级包复制后的 SHA256 校验失败' }
  Assert-NotCanceled

  Write-UpdateLog 'updater ready; waiting for current application to exit'
  Write-UpdateState 'ready'

  if ($plan.parentPID -gt 0) {
    $parent = Get-Process -Id $plan.parentPID -ErrorAction SilentlyContinue
    if ($null -ne $parent) {
      if (-not $parent.WaitForExit(120000)) { throw '等待当前程序退出超时，未替换原程序' }
    }
  }
  Assert-NotCanceled

  if (Test-Path -LiteralPath $plan.destination) {
    Move-WithRetry $plan.destination $plan.backup
    $backupMoved = $true
  }
  Move-WithRetry $plan.newFile $plan.destination
  $installed = $true
  if ((Get-UpdateHash $plan.destination) -ne $plan.sha256) { throw '升级后 EXE 的 SHA256 校验失败' }
  Write-UpdateLog 'executable replaced and verified'

  if ($plan.restart) {
    Start-Process -FilePath $plan.destination -WorkingDirectory $targetDir | Out-Null
    Write-UpdateLog 'new application launched'
  }
  Write-UpdateLog 'update succeeded'
  Write-UpdateState 'completed'

  foreach ($old in @($plan.backup, $plan.currentExecutable)) {
    if ([string]::Equals([IO.Path]::GetFullPath($old), $destinationFull, [StringComparison]::OrdinalIgnoreCase)) { continue }
    if (Test-Path -LiteralPath $old -PathType Leaf) {
      try {
        Remove-Item -LiteralPath $old -Force
        Write-UpdateLog ('removed old executable: ' + $old)
      } catch {
        Write-UpdateLog ('warning: unable to remove old executable: ' + $old + '; ' + $_.Exception.Message)
      }
    }
  }
} catch {
  $exitCode = 1
  $reason = $_.Exception.Message
  try { Write-UpdateLog ('update failed: ' + $reason) } catch { }
  try {
    if ($backupMoved) {
      if ($installed -and (Test-Path -LiteralPath $plan.destination)) {
        Remove-Item -LiteralPath $plan.destination -Force
      }
      Move-WithRetry $plan.backup $plan.destination
      Write-UpdateLog 'rollback succeeded; previous executable restored'
    }
  } catch {
    $reason = $reason + '; 回退失败: ' + $_.Exception.Message
    try { Write-UpdateLog ('rollback failed; backup retained at: ' + $plan.backup) } catch { }
  }
  # The old version is not started again: a failing forced update must not cycle through start,
  # download and quit.
  try { Write-UpdateState ('failed:' + $reason) } catch { }
} finally {
  if ($pathsValidated -and (Test-Path -LiteralPath $plan.newFile)) {
    Remove-Item -LiteralPath $plan.newFile -Force -ErrorAction SilentlyContinue
  }
  Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue
}
exit $exitCode
