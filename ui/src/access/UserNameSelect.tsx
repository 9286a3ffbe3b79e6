import { shownUserName, userNameOptions } from "./userNames";

export interface UserNameSelectProps {
  value: string;
  onChange: (name: string) => void;
  /** The stored name, offered even while another one is chosen. */
  storedName?: string;
  disabled?: boolean;
  id?: string;
}

/** Chooses the login's user name: the fixed names, plus a stored name of another account. */
export function UserNameSelect({ value, onChange, storedName, disabled, id }: UserNameSelectProps) {
  return (
    <select
      id={id}
      className="input-field"
      style={{ colorScheme: "dark" }}
      disabled={disabled}
      value={shownUserName(value)}
      onChange={(event) => onChange(event.target.value)}
    >
      {userNameOptions(value, storedName).map((name) => (
        <option key={name} value={name}>
          {name}
        </option>
      ))}
    </select>
  );
}
