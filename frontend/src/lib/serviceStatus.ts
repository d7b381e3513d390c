// Status rules shared by the two local-service cards: the readiness checks at start and every
// 5 s, and the mapping of the servers' status events.
export type ServiceStatus = 'ready' | 'starting' | 'error' | 'timeout' | 'unknown';

export interface ServiceState {
  status: ServiceStatus | string;
  message: string;
  failures: number;
}

export interface CheckTexts {
  ready: string;
  notStarted: string;
  offline: string;
}

export const AI_CHECK_TEXTS: CheckTexts = { ready: 'AI 服务已就绪', notStarted: 'AI 服务未开启', offline: 'AI 服务已离线' };
export const DH_CHECK_TEXTS: CheckTexts = {
  ready: '数字人服务已就绪',
  notStarted: '数字人服务未开启',
  offline: '数字人服务已离线',
};

export const CHECK_INTERVAL_MS = 5000;

// The one toast of a start of the digital-human service, whichever screen started it and whichever
// saw it come up.
export const DH_START_TOAST = 'dh-service-start';
export const DH_STARTED = '数字人服务已成功启动！';

export function mapAIServerStatus(status: unknown): ServiceStatus {
  switch (status) {
    case 'starting':
      return 'starting';
    case 'ready':
      return 'ready';
    case 'timeout':
      return 'timeout';
    case 'error':
    case 'remote':
      return 'error';
    default:
      return 'unknown';
  }
}

// The first check when the service's screen or store starts.
export function afterInitialCheck(state: ServiceState, ready: boolean, texts: CheckTexts): ServiceState {
  return ready
    ? { status: 'ready', message: texts.ready, failures: 0 }
    : { status: 'error', message: texts.notStarted, failures: state.failures };
}

// Whether the periodic tick asks the server at all: not while the service is starting.
export function periodicCheckWanted(state: ServiceState): boolean {
  return state.status !== 'starting';
}

// A tick skipped because the service is starting restarts the failure count.
export function afterSkippedCheck(state: ServiceState): ServiceState {
  return state.failures === 0 ? state : { ...state, failures: 0 };
}

// One periodic answer: a single failure is tolerated, the second in a row marks it offline.
export function afterPeriodicCheck(state: ServiceState, ready: boolean, texts: CheckTexts): ServiceState {
  if (ready) {
    if (state.status === 'ready') return state.failures === 0 ? state : { ...state, failures: 0 };
    return { status: 'ready', message: texts.ready, failures: 0 };
  }
  const failures = state.failures + 1;
  if (failures >= 2) return { status: 'error', message: texts.offline, failures };
  return { ...state, failures };
}

export function statusBadge(status: string): { label: string; tone: 'green' | 'amber' | 'red' | 'grey' } {
  if (status === 'ready') return { label: '在线', tone: 'green' };
  if (status === 'starting') return { label: '启动中', tone: 'amber' };
  if (status === 'error' || status === 'timeout') return { label: '离线', tone: 'red' };
  return { label: '未知', tone: 'grey' };
}
