// The events of a stage run or chat reply, as the service streams them and
// as the stage history files keep them.

export interface TokenEvent {
  type: 'token';
  text: string;
}
export interface ToolUseEvent {
  type: 'tool_use';
  tool: string;
  tool_input: Record<string, unknown> | null;
}
export interface ToolResultEvent {
  type: 'tool_result';
  tool: string;
  ok: boolean;
  output: string;
}
export interface TurnCompleteEvent {
  type: 'turn_complete';
  stop_reason: string;
}
export interface TurnFailedEvent {
  type: 'turn_failed';
  exit_code: number;
  stderr_tail: string;
}

/** The user's answer to the agent's request to use a tool, where the agent asked. */
export interface PermissionEvent {
  type: 'permission';
  tool: string;
  tool_input: Record<string, unknown> | null;
  decision: 'allow-once' | 'allow-session' | 'allow-project' | 'deny';
  prompt_id: string;
  /** The allow this answer made, or (when automatic) the one that answered. */
  rule?: AllowRuleUsed;
  /** The service answered by a rule without asking. */
  automatic?: boolean;
  /** Nobody answered in time: the service denied it. */
  unanswered?: 'time_limit';
}

/** An allow that outlives one prompt: of this run, or a rule of the project. */
export type AllowRuleUsed =
  | { scope: 'run'; tool: string; command?: string }
  | { scope: 'project'; tool: string; command_prefix?: string };

/** What the run cost and how long it took, as the agent reported at its end (null: not reported). */
export interface UsageEvent {
  type: 'usage';
  cost_usd: number | null;
  duration_ms: number | null;
  duration_api_ms: number | null;
  num_turns: number | null;
  input_tokens: number | null;
  output_tokens: number | null;
  cache_read_tokens: number | null;
  cache_write_tokens: number | null;
  /** When the figures came (UTC ISO 8601). */
  at?: string;
}

export type StreamEvent =
  | UsageEvent
  | TokenEvent
  | ToolUseEvent
  | ToolResultEvent
  | TurnCompleteEvent
  | TurnFailedEvent
  | PermissionEvent;
