// Wrappers of the backend account's bound methods: sign-in, the session and its check, the
// profile, credits (refused while the build's cloud feature is off), the connection of the cloud
// session, and the protection of the tokens the page keeps. Failures reject with the error text;
// backend texts begin with a bracketed code ("[NETWORK_ERROR] …").
import { call } from './runtime';

export interface User {
  id: string;
  email?: string;
  name: string;
  role: string;
  phone?: string;
  avatar?: string;
  createdAt?: string;
}

export interface AuthTokens {
  accessToken: string;
  refreshToken: string;
  // Seconds the access token stays valid (0 when the backend did not say).
  expiresIn: number;
}

export interface LoginResponse {
  user: User;
  tokens: AuthTokens;
}

export interface WechatQRSession {
  state: string;
  qrUrl: string;
  expiresAt: string;
}

// ValidateSession never rejects: an invalid session carries the backend's code and message
// (TOKEN_EXPIRED, TOKEN_INVALID, SESSION_INVALID, ACCOUNT_DISABLED, NETWORK_ERROR, …).
export interface SessionValidation {
  valid: boolean;
  code?: string;
  message?: string;
}

export interface HeartbeatResponse {
  valid: boolean;
  user: User;
  serverTime: string;
}

export interface UserCredits {
  balance: number;
  totalCharged: number;
  totalConsumed: number;
}

export interface CreditConfig {
  creditsPerMinute: number;
  modelMultipliers: Record<string, number>;
  taskTypeMultipliers: Record<string, number>;
}

export interface CreditEstimate {
  durationSec: number;
  modelType: string;
  taskType: string;
  creditsPerMinute: number;
  multiplier: number;
  modelMultiplier: number;
  taskMultiplier: number;
  estimatedCost: number;
}

export interface CreditTransaction {
  id: string;
  type: string;
  amount: number;
  balance: number;
  description: string;
  taskId?: string;
  taskType?: string;
  createdAt: string;
}

export interface CreditTransactionsResponse {
  items: CreditTransaction[];
  total: number;
  page: number;
  limit: number;
}

export interface TaskRecord {
  id: string;
  type: string;
  status: string;
  creditsCost: number;
  inputData?: Record<string, unknown>;
  outputData?: Record<string, unknown>;
  createdAt: string;
  completedAt?: string;
  projectId?: string;
  errorMessage?: string;
}

export interface TaskListResponse {
  items: TaskRecord[];
  total: number;
  page: number;
  limit: number;
}

export interface CreditPackage {
  id: string;
  name: string;
  credits: number;
  bonusCredits: number;
  totalCredits: number;
  price: number;
  description: string;
}

export interface PaymentOrder {
  orderId: string;
  amount: number;
  status: string;
  paymentMethod: string;
  paymentUrl: string;
  expiresAt: string;
  credits: number;
  bonusCredits: number;
}

export interface PaymentOrderStatus {
  id: string;
  planName?: string;
  credits?: number;
  bonusCredits?: number;
  amount: number;
  status: string;
  paymentMethod: string;
  outTradeNo?: string;
  paymentId?: string;
  paidAt?: string;
  expiresAt?: string;
  createdAt: string;
}

export type ConnectionStatus = 'connected' | 'warning' | 'disconnected';
export type DisconnectReason = 'NETWORK_ERROR' | 'TOKEN_EXPIRED' | 'TOKEN_INVALID' | 'ACCOUNT_DISABLED' | 'UNKNOWN';

// Payloads of the session's events.
export interface ConnectionStatusEvent {
  status: ConnectionStatus;
  reason: DisconnectReason | '';
  message: string;
}
export interface ForceLogoutEvent {
  reason: DisconnectReason;
  message: string;
}
export interface TokenRefreshedEvent {
  accessToken: string;
  refreshToken: string;
}
export interface CreditLogEntry {
  type: string;
  serviceMode: string;
  model?: string;
  durationSec?: number;
  segmentCount?: number;
  segmentId?: string;
  creditsCost: number;
  balanceBefore?: number;
  balanceAfter?: number;
  outputPath?: string;
  status: string;
  errorMessage?: string;
  projectName?: string;
}

// ---- sign-in and session ----

// False when no backend address is configured: the application then runs as the local user.
export const IsBackendConfigured = () => call<boolean>('IsBackendConfigured');
export const Login = (email: string, password: string) => call<LoginResponse>('Login', email, password);
export const Register = (email: string, password: string, name: string) =>
  call<LoginResponse>('Register', email, password, name);
export const CreateWechatQR = () => call<WechatQRSession>('CreateWechatQR');
export const LoginWithWechatCode = (code: string, state: string) =>
  call<LoginResponse>('LoginWithWechatCode', code, state);
export const RefreshToken = (refreshToken: string) => call<AuthTokens>('RefreshToken', refreshToken);
export const GetUserProfile = (token: string) => call<User>('GetUserProfile', token);
export const UpdateUserProfile = (token: string, phone: string) => call<User>('UpdateUserProfile', token, phone);
export const ValidateSession = (token: string) => call<SessionValidation>('ValidateSession', token);

// ---- credits ----

export const GetCredits = (token: string) => call<UserCredits>('GetCredits', token);
export const GetCreditConfig = () => call<CreditConfig>('GetCreditConfig');
export const EstimateDubbingCredits = (token: string, durationSec: number, modelType: string) =>
  call<CreditEstimate>('EstimateDubbingCredits', token, durationSec, modelType);
export const GetCreditHistory = (token: string, page: number, limit: number) =>
  call<CreditTransactionsResponse>('GetCreditHistory', token, page, limit);
export const GetTaskHistory = (token: string, page: number, limit: number) =>
  call<TaskListResponse>('GetTaskHistory', token, page, limit);
export const GetCreditPackages = () => call<CreditPackage[]>('GetCreditPackages');
export const CreateCreditOrder = (token: string, packageId: string) =>
  call<PaymentOrder>('CreateCreditOrder', token, packageId);
export const GetCreditOrder = (token: string, orderId: string) =>
  call<PaymentOrderStatus>('GetCreditOrder', token, orderId);
export const GetCreditOrders = (token: string) => call<PaymentOrderStatus[]>('GetCreditOrders', token);

// ---- the cloud session ----

export const SwitchToRemoteService = (token: string) => call<null>('SwitchToRemoteService', token);
export const SwitchToRemoteServiceWithRefresh = (accessToken: string, refreshToken: string) =>
  call<null>('SwitchToRemoteServiceWithRefresh', accessToken, refreshToken);
export const SwitchToLocalService = () => call<null>('SwitchToLocalService');
export const UpdateConnectionToken = (accessToken: string) => call<null>('UpdateConnectionToken', accessToken);
export const UpdateConnectionTokens = (accessToken: string, refreshToken: string) =>
  call<null>('UpdateConnectionTokens', accessToken, refreshToken);
export const CheckConnectionNow = () => call<HeartbeatResponse>('CheckConnectionNow');
export const GetConnectionStatus = () => call<ConnectionStatus>('GetConnectionStatus');
// Resolves true when the backend answered at all; rejects when nothing answered.
export const PingBackendServer = () => call<boolean>('PingBackendServer');

// ---- tokens kept across restarts ----

// "v1:…", sealed under this user's key with the field name bound in; "" stays "".
export const ProtectSessionSecret = (field: string, value: string) =>
  call<string>('ProtectSessionSecret', field, value);
// Rejects with "session secret cannot be opened" when the value was sealed elsewhere, under a lost
// key, for another field, or altered: the session then counts as signed out.
export const UnprotectSessionSecret = (field: string, sealed: string) =>
  call<string>('UnprotectSessionSecret', field, sealed);
